#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"

namespace lindevar::platform {
namespace {

const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct Vector {
  std::string message;
  std::string digest;
};

// FIPS 180-2 examples.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256, OneShotVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(to_hex(sha256(v.message)), v.digest);
    const std::vector<std::uint8_t> bytes(v.message.begin(), v.message.end());
    EXPECT_EQ(to_hex(sha256(bytes)), v.digest);
  }
}

TEST(Sha256, IncrementalUpdatesMatchAtEverySplit) {
  for (const auto& v : kVectors) {
    for (std::size_t split = 0; split <= v.message.size(); ++split) {
      SCOPED_TRACE(v.message + " split at " + std::to_string(split));
      Sha256 h;
      h.update(std::string_view(v.message).substr(0, split));
      h.update(std::string_view(v.message).substr(split));
      EXPECT_EQ(to_hex(h.finish()), v.digest);
    }
  }
}

TEST(Sha256, OneMillionAsInUnevenChunks) {
  const std::string chunk(997, 'a');
  Sha256 h;
  std::size_t left = 1'000'000;
  while (left > 0) {
    const std::size_t n = std::min(left, chunk.size());
    h.update(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(to_hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FinishStartsANewMessage) {
  Sha256 h;
  h.update(std::string_view("abc"));
  EXPECT_EQ(to_hex(h.finish()), kVectors[1].digest);
  EXPECT_EQ(to_hex(h.finish()), kVectors[0].digest);
  h.update(std::string_view(k448Bits));
  Sha256 moved = std::move(h);
  EXPECT_EQ(to_hex(moved.finish()), kVectors[2].digest);
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  const std::array<std::uint8_t, 5> bytes = {0x00, 0x0f, 0xa0, 0x7e, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa07eff");
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>{}), "");
}

TEST(SameSecret, ComparesWholeTexts) {
  struct Case {
    std::string_view given;
    bool same;
  };
  const Case cases[] = {
      {"abcdef", true}, {"abcdeF", false}, {"abcde", false}, {"abcdefg", false}, {"", false}, {"bbcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(same_secret(c.given, "abcdef"), c.same);
  }
  EXPECT_TRUE(same_secret("", ""));
}

TEST(RandomBytes, FillsTheBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  // The chance of either failing with a working generator is 2^-512.
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  EXPECT_NE(a, b);
  // The last byte is written too, not only a prefix.
  std::vector<std::uint8_t> tail(4096, 0);
  int nonzero_tail = 0;
  for (int round = 0; round < 4 && nonzero_tail == 0; ++round) {
    ASSERT_TRUE(random_bytes(tail).has_value());
    nonzero_tail = tail.back();
  }
  EXPECT_NE(nonzero_tail, 0);
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>{}).has_value());
}

}  // namespace
}  // namespace lindevar::platform
