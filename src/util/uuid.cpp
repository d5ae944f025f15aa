#include "util/uuid.hpp"

#include <array>
#include <cstdint>

#include "platform/crypto.hpp"

namespace lindevar::util {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Result<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = platform::random_bytes(bytes); !ok) return fail(ok.error());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);

  const std::string hex = platform::to_hex(bytes);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0, h = 0; i < 36; ++i) {
    out.push_back(is_hyphen_position(i) ? '-' : hex[h++]);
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
