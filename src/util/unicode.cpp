/*
 * Decodes UTF-8 strictly and builds validation and trimming on that one decoder. Validation peels
 * sequences off the front until the text is empty or one fails; trimming peels white space off the
 * front, then probes backwards from the end. The trimmed view points into the caller's bytes,
 * which must outlive it.
 */
#include "util/unicode.hpp"

#include <cstdint>
#include <optional>

namespace lindevar::util {

namespace {

using Decoded = Utf8Sequence;

// Decodes one well-formed UTF-8 sequence at the start of `text`.
std::optional<Decoded> decode_one(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must precede the loop, which reads up to byte(length - 1).
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // min is the smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the white space that ends `text`: white space is at most 3 bytes long, so
// try each length that ends a well-formed sequence.
std::size_t trailing_white_space_length(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    auto d = decode_one(text.substr(text.size() - n));
    // The sequence must fill the whole suffix. For a text ending in E2 80 83 (U+2003), lengths 1
    // and 2 start on continuation bytes and fail, and 3 matches.
    if (d && d->length == n) return is_white_space(d->code_point) ? n : 0;
  }
  return 0;
}

}  // namespace

std::optional<Utf8Sequence> decode_utf8(std::string_view text) { return decode_one(text); }

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_one(text);
    if (!d) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  for (auto d = decode_one(text); d && is_white_space(d->code_point); d = decode_one(text)) text.remove_prefix(d->length);
  for (auto n = trailing_white_space_length(text); n > 0; n = trailing_white_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace lindevar::util
