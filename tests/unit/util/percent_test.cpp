/*
 * Fixes how text is percent-encoded for URLs and decoded again, with tables and one round trip
 * over the 256 byte values. Encoding works byte by byte, so it also takes text that is not valid
 * UTF-8. The path segment form adds a refusal on top, while decoding can fail on a malformed
 * escape.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/percent.hpp"

namespace lindevar::util {
namespace {

TEST(PercentEncode, Table) {
  const struct {
    std::string value;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
      {" ", "%20"},
      {"/", "%2F"},
      {"%", "%25"},
      {"?", "%3F"},
      {"#", "%23"},
      {"+&=;:@", "%2B%26%3D%3B%3A%40"},
      {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
      {"\x01\t\n\x7f", "%01%09%0A%7F"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xff", "%FF"},
      // Cyrillic "привет" in UTF-8, byte by byte.
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82"},
      {".", "."},
      {"..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percent_encode(c.value), c.encoded);
  }
}

// "." and ".." are refused because encoding leaves dots alone, and URL resolution would treat such
// a segment as a step in the path. "..." and "../x" pass, since neither result is a dot segment.
TEST(EncodePathSegment, Table) {
  const struct {
    std::string value;
    std::string encoded;  // empty with error set: refused
    std::string error = {};
  } cases[] = {
      {".", "", "INVALID_ARGUMENT: . is not a valid identifier"},
      {"..", "", "INVALID_ARGUMENT: .. is not a valid identifier"},
      {"...", "..."},
      {"a.b", "a.b"},
      {"./", ".%2F"},
      {"../x", "..%2Fx"},
      {"%2E", "%252E"},
      {"", ""},
      {"device 1/ä", "device%201%2F%C3%A4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value: " + c.value);
    const auto got = encode_path_segment(c.value);
    // The error field decides, not the encoded one: an empty value is accepted and encodes to an
    // empty text.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.encoded);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Hex digits of either case are read, and "+" stays a plus instead of becoming a blank. Decoding
// is a single pass: "%2525" gives "%25", not "%".
TEST(PercentDecode, Table) {
  const struct {
    std::string text;
    bool ok;
    std::string decoded;
  } cases[] = {
      {"", true, ""},
      {"plain-text_1.2~", true, "plain-text_1.2~"},
      {"%41%62", true, "Ab"},
      {"%d0%bf%D1%80", true, "\xd0\xbf\xd1\x80"},
      {"a+b", true, "a+b"},
      {"%2F..%2f", true, "/../"},
      {"%00", true, std::string("\0", 1)},
      {"%2525", true, "%25"},
      {"%", false, ""},
      {"a%", false, ""},
      {"%4", false, ""},
      {"%G1", false, ""},
      {"%1G", false, ""},
      {"%%41", false, ""},
      {"% 41", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = percent_decode(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.decoded);
    }
  }
}

TEST(PercentDecode, InvertsEncodeForEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace lindevar::util
