#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace lindevar::util {

// Base64 with the URL-safe alphabet ('-' and '_') and without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict inverse of base64url_encode: padding, the standard alphabet's '+' and '/', blanks, an
// impossible length and non-zero unused bits in the last character are all refused, so every
// byte string has exactly one accepted text.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace lindevar::util
