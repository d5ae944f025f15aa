#pragma once

#include <string_view>

// The texts of config/access/, compiled in (the definitions are generated at build time).
namespace lindevar::shell::access_data {

std::string_view manifests_json();
std::string_view main_capability_json();

}  // namespace lindevar::shell::access_data
