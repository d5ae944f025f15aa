/*
 * Checks the SHA-256, HMAC, hex, secret comparison and random byte functions against published
 * digests or simple properties. Digests are compared as lower-case hex, so most of these tests
 * lean on to_hex, which has its own test. The hash is fed whole, split in two and in many chunks,
 * and the results must agree with the same known digests. Texts and byte vectors are both passed
 * in, because the functions accept either form.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"

namespace lindevar::platform {
namespace {

// 56 characters. SHA-256 padding adds at least 9 bytes, and 56 + 9 = 65 exceeds the 64-byte block,
// so the padding spills into a second block. It must stay defined above kVectors, which copies it
// during initialization.
const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// A message with its digest in lower-case hex. FinishStartsANewMessage picks entries of kVectors
// by index, so their order matters.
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
    // The bound is inclusive so that either piece can be empty. The empty message still gets one
    // pass, with two empty updates.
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
  // 1,000,000 is 1003 chunks of 997 and a last one of 9. Since 997 leaves remainder 37 by 64,
  // successive updates start at shifting offsets within the hash block.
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
  // No update came since the last finish, so this must be the digest of the empty message, with
  // nothing of "abc" left over.
  EXPECT_EQ(to_hex(h.finish()), kVectors[0].digest);
  h.update(std::string_view(k448Bits));
  // Moved in the middle of a message: the bytes already fed must travel with the object.
  Sha256 moved = std::move(h);
  EXPECT_EQ(to_hex(moved.finish()), kVectors[2].digest);
}

// Parentheses select the constructor taking a count and a value; braces would prefer a list of two
// elements.
std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) { return std::vector<std::uint8_t>(count, byte); }
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(HmacSha256, Rfc4231TestCases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string mac;  // a prefix when the case truncates its output
  };
  std::vector<std::uint8_t> key_1_to_25;
  for (std::uint8_t b = 1; b <= 25; ++b) key_1_to_25.push_back(b);
  const std::vector<Case> cases = {
      {"1", repeated(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2: a key shorter than the output", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3: combined length over the block", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key_1_to_25, repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5: truncated to 128 bits", repeated(0x0c, 20), bytes_of("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6: a key larger than the block", repeated(0xaa, 131),
       bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7: key and data larger than the block", repeated(0xaa, 131),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Not in the RFC: nothing at all, which the backends must not take for "no key".
      {"empty key and data", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mac = to_hex(hmac_sha256(c.key, c.data));
    // Compares only as many digits as the case lists: 32 for the truncated case 5, 64 for the
    // others. The next check still demands a full 32-byte result.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac);
    EXPECT_EQ(mac.size(), 64u);
    // The text form is the same bytes.
    const std::string key(c.key.begin(), c.key.end()), data(c.data.begin(), c.data.end());
    EXPECT_EQ(to_hex(hmac_sha256(std::string_view(key), std::string_view(data))), mac);
  }
}

// 0x00 and 0x0f show that a leading zero digit is kept, without which the digits could not be
// paired back into bytes.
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
  // The differences sit in the last character, the first one and the length. "abcde" and "abcdefg"
  // would pass a comparison that stopped at the shorter text.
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
  // A good random byte is zero once in 256 times, so a single round would fail now and then. Four
  // zero rounds in a row have a chance of 2^-32.
  for (int round = 0; round < 4 && nonzero_tail == 0; ++round) {
    ASSERT_TRUE(random_bytes(tail).has_value());
    nonzero_tail = tail.back();
  }
  EXPECT_NE(nonzero_tail, 0);
  // An empty buffer is a success, not an error.
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>{}).has_value());
}

}  // namespace
}  // namespace lindevar::platform
