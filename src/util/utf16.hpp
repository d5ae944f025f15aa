#pragma once

// Strict conversions between UTF-8 and UTF-16: anything that does not name a Unicode scalar value
// (an unpaired surrogate, an overlong or truncated UTF-8 sequence, a value past U+10FFFF) is an
// error rather than a replacement character, so a round trip never alters a text silently.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::util {

// Error "INVALID_UTF8".
Result<std::u16string> utf8_to_utf16(std::string_view text);
// Error "INVALID_UTF16".
Result<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace lindevar::util
