#pragma once

#include <expected>
#include <string>

namespace lindevar {

// Failures are values: the error is the system's error text ("CODE: message", or a bare code
// inside the clipboard layer).
template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace lindevar
