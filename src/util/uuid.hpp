#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lindevar::util {

// The version 4 (RFC 4122 variant) UUID made of 16 random bytes: the version and variant bits are
// set over them; hyphenated and lower case.
std::string format_uuid_v4(std::array<std::uint8_t, 16> random);

// True for a hyphenated 8-4-4-4-12 UUID of any version, in either letter case.
bool is_uuid(std::string_view text);

}  // namespace lindevar::util
