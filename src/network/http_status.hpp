#pragma once

#include <string_view>

namespace lindevar::network {

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(int status);

}  // namespace lindevar::network
