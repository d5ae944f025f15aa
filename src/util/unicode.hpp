#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lindevar::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// One well-formed UTF-8 sequence at the start of `text`: its code point and its length in bytes;
// nullopt for anything else (overlong, truncated, a surrogate, past U+10FFFF).
struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;
};
std::optional<Utf8Sequence> decode_utf8(std::string_view text);

// The text without leading and trailing Unicode White_Space (ASCII blanks and controls 9-13, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not
// well-formed UTF-8 are not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace lindevar::util
