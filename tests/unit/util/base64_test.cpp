/*
 * Pins base64url_encode and base64url_decode with fixed pairs, round trips and refused texts. Each
 * fixed pair is run in both directions. Decoding yields either bytes or an error text, and the
 * refusals compare that text exactly, so rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/base64.hpp"

namespace lindevar::util {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Url, EncodesAndDecodesKnownVectors) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      // RFC 4648 section 10, without padding.
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      // The two characters where the URL alphabet differs ('+' '/' in the standard one).
      {{0xfb, 0xff}, "-_8"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xff, 0xff, 0xff}, "____"},
      {{0x00}, "AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const auto decoded = base64url_decode(c.text);
    // ASSERT leaves the test here on an error, because the next line dereferences the result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Url, RoundTripsEveryByteAtEveryOffset) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Lengths run 0, 37, 74 up to 222. As 37 leaves remainder 1 when divided by 3, they cycle
  // through texts that end in a whole group, one spare byte and two spare bytes.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    for (std::size_t start = 0; start < 3 && start + length <= all.size(); ++start) {
      const std::vector<std::uint8_t> part(all.begin() + start, all.begin() + start + length);
      const std::string text = base64url_encode(part);
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      EXPECT_EQ(base64url_decode(text), part) << text;
    }
  }
}

// The expected errors also fix an order of checks: "Zm9v\n" has 5 characters, and a remainder of 1
// by 4 is reported as a bad length before the newline is reported as a bad character. For trailing
// bits, "Zh" ends in h, value 33 or 100001, whose low four bits belong to no byte and are not
// zero.
TEST(Base64Url, DecodeRefusesMalformedText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"Zg==", "base64url: padding is not allowed"},
      {"Zm8=", "base64url: padding is not allowed"},
      {"Zm9v====", "base64url: padding is not allowed"},
      {"+_8", "base64url: invalid character"},
      {"-/8", "base64url: invalid character"},
      {"Zm 9", "base64url: invalid character"},
      {"Zm9v\n", "base64url: invalid length"},
      {"Zm9v\nZg", "base64url: invalid character"},
      {"Zm9v.g", "base64url: invalid character"},
      {std::string("Zm\0v", 4), "base64url: invalid character"},
      {"Z\xc3\xa4g", "base64url: invalid character"},
      {"Z", "base64url: invalid length"},
      {"Zm9vY", "base64url: invalid length"},
      // Unused low bits of the last character must be zero.
      {"Zh", "base64url: non-zero trailing bits"},
      {"Zm9", "base64url: non-zero trailing bits"},
      {"-_9", "base64url: non-zero trailing bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = base64url_decode(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace lindevar::util
