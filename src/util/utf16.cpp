/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, returning an error without
 * partial output at the first malformed sequence. Reading UTF-8 relies on the shared strict
 * decoder, which yields no surrogates; the other direction pairs surrogates itself before writing
 * bytes.
 */
#include "util/utf16.hpp"

#include "util/unicode.hpp"

#include <cstdint>

namespace lindevar::util {

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Result<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  while (!text.empty()) {
    auto sequence = decode_utf8(text);
    if (!sequence) return fail("INVALID_UTF8");
    char32_t cp = sequence->code_point;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // The 20 bits left are shared between two units. U+1F600 leaves 0xF600, whose halves 0x3D
      // and 0x200 give D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
    text.remove_prefix(sequence->length);
  }
  return out;
}

Result<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A low surrogate seen here has no high one before it, since the second half of a valid pair
    // is skipped below.
    if (is_low_surrogate(unit)) return fail("INVALID_UTF16");
    if (!is_high_surrogate(unit)) {
      append_utf8(out, unit);
      continue;
    }
    // The end test comes first, so text[i + 1] is read only when it exists.
    if (i + 1 == text.size() || !is_low_surrogate(text[i + 1])) return fail("INVALID_UTF16");
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (text[i + 1] - 0xDC00)));
    ++i;
  }
  return out;
}

}  // namespace lindevar::util
