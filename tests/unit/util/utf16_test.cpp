#include "util/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lindevar::util {
namespace {

using namespace std::string_literals;

// Valid texts convert both ways into each other.
TEST(Utf16, ValidTextsRoundTrip) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii with a zero inside", "a\0b"s, u"a\0b"s},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte edges", "\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uFFFF"},
      {"last before surrogates, first after", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
      {"astral pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"mixed", "x\xC3\xA9\xF0\x90\x80\x80y", u"x\u00E9\U00010000y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
  }
}

TEST(Utf16, MalformedUtf8IsAnError) {
  const std::string cases[] = {
      "\x80",                  // continuation without a lead
      "\xC3",                  // truncated at the end
      "\xC3(",                 // lead followed by a non-continuation
      "\xC0\xAF",              // overlong two-byte
      "\xE0\x9F\xBF",          // overlong three-byte
      "\xF0\x8F\xBF\xBF",      // overlong four-byte
      "\xED\xA0\x80",          // encoded high surrogate
      "\xED\xBF\xBF",          // encoded low surrogate
      "\xF4\x90\x80\x80",      // past U+10FFFF
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "ok\xFF",                // invalid byte after valid text
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(utf8_to_utf16(text), fail("INVALID_UTF8"));
  }
}

TEST(Utf16, UnpairedSurrogatesAreAnError) {
  const std::u16string cases[] = {
      u"\xD800"s,         // lone high at the end
      u"\xD800x"s,        // high followed by a non-surrogate
      u"\xDC00"s,         // lone low
      u"a\xDC00\xD800"s,  // reversed pair
      u"\xD83D\xD83D\xDE00"s,  // second high takes the low; the first stays alone
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u32string(text.begin(), text.end())));
    EXPECT_EQ(utf16_to_utf8(text), fail("INVALID_UTF16"));
  }
}

}  // namespace
}  // namespace lindevar::util
