#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256, for data that arrives in pieces (a file read in chunks). finish() returns
// the digest and starts over, so one object can hash several messages in turn. Movable; a
// moved-from object may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}
inline Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The key as both backends hand it over: a key longer than the 64-byte block is hashed first
// (RFC 2104), which also keeps any length within a backend's int; an empty key becomes one zero
// byte, the same key once padded to the block, so that a backend always gets an address to read.
// `hashed` holds the digest the result may point to.
inline std::span<const std::uint8_t> hmac_block_key(std::span<const std::uint8_t> key, Sha256Digest& hashed) {
  static constexpr std::uint8_t kZero[1] = {0};
  if (key.size() > 64) {
    hashed = sha256(key);
    return hashed;
  }
  return key.empty() ? std::span<const std::uint8_t>(kZero) : key;
}

// HMAC-SHA-256 (RFC 2104) of `data` under `key`; a key of any length, the empty one included.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
inline Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                     std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Lower-case hex, two digits per byte.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Equal texts, compared in a time that depends on the lengths only, so that timing a comparison
// with a secret tells nothing of how much of a guess was right.
inline bool same_secret(std::string_view given, std::string_view expected) {
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return difference == 0;
}

// Fills the buffer from the operating system's cryptographic random generator.
Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace lindevar::platform
