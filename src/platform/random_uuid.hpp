#pragma once

#include <string>

#include "util/result.hpp"

namespace lindevar::platform {

// A random (version 4, RFC 4122 variant) UUID, hyphenated and lower case. Fails only when the
// system's random generator does.
Result<std::string> new_uuid_v4();

}  // namespace lindevar::platform
