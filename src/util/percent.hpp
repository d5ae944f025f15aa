#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::util {

// Percent-encodes every byte outside RFC 3986's unreserved set (ALPHA DIGIT - . _ ~) as %XX with
// upper-case hex, byte by byte (so UTF-8 text is encoded per byte). Safe for a query value.
std::string percent_encode(std::string_view value);

// The same encoding for one path segment. "." and ".." are refused: encoding leaves them
// unchanged and a normalising URL parser would then address a different resource. An empty value
// gives an empty segment; whether that is acceptable is the caller's decision.
Result<std::string> encode_path_segment(std::string_view value);

// Decodes %XX escapes (either hex case); any other byte, including '+', is kept as it is. A '%'
// not followed by two hex digits is refused. The result may contain any byte, "/" and NUL
// included: callers that build paths from it must check it themselves.
Result<std::string> percent_decode(std::string_view text);

}  // namespace lindevar::util
