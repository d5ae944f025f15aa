#pragma once

#include <optional>
#include <string_view>

namespace lindevar::util {

// The registered reason phrase of an HTTP status code (RFC 9110 and its companions).
std::optional<std::string_view> standard_reason_phrase(int status);

}  // namespace lindevar::util
