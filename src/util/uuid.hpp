#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::util {

// A random (version 4, RFC 4122 variant) UUID, hyphenated and lower case. Fails only when the
// system's random generator does.
Result<std::string> new_uuid_v4();

// True for a hyphenated 8-4-4-4-12 UUID of any version, in either letter case.
bool is_uuid(std::string_view text);

}  // namespace lindevar::util
