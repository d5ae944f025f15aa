#pragma once

#include <string_view>

namespace lindevar::core {

// The label of the program's one window, which holds the page and owns its clipboard writes.
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace lindevar::core
