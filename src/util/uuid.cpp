/*
 * Writes 16 bytes as UUID text and checks whether a text has that shape; both walk the 36
 * positions with the same hyphen rule.
 */
#include "util/uuid.hpp"

namespace lindevar::util {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string format_uuid_v4(std::array<std::uint8_t, 16> random) {
  // Byte 6 opens the third group, which thus starts with 4. Byte 8 keeps its low six bits, so the
  // fourth group starts with 8, 9, a or b.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // nibble advances only where a digit is written, so the 32 digit positions cover the 16 bytes
  // exactly.
  for (std::size_t i = 0, nibble = 0; i < 36; ++i) {
    if (is_hyphen_position(i)) {
      out.push_back('-');
    } else {
      const std::uint8_t byte = random[nibble / 2];
      out.push_back(kHex[nibble % 2 == 0 ? byte >> 4 : byte & 0x0f]);
      ++nibble;
    }
  }
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i) ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace lindevar::util
