/*
 * Pins down what the JSON document parser accepts, the exact text and position of its errors, and
 * how values are written back. Accepted texts make a round trip through parse_document and
 * write_compact, so one string comparison covers the parsed value, member order and duplicates.
 * Refused texts are compared with the whole error message, so a change in wording or in column
 * counting fails here. The nesting helpers build inputs on either side of the depth limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"

namespace lindevar::json {
namespace {

using namespace std::string_literals;  // for texts holding NUL bytes

// A depth of 2 gives [[]]; the text is twice the depth in bytes.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"a":{"a":1}}. Each level puts five bytes in front of its value, which the
// column in the refusal test depends on. The inner 1 keeps the innermost object from being empty
// and adds no level.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

struct Accepted {
  std::string name;
  std::string text;
  // Insignificant blanks are gone here, and escapes appear as the writer chooses them, so this
  // often differs from the input.
  std::string compact;  // the value written back
};

// Beyond plain values, the table fixes what must survive parsing: member order, repeated keys at
// any depth shown, and a NUL inside a string. An escaped é is written back as its two raw bytes,
// while newline and NUL are escaped again. The string of 200 brackets shows that depth counts open
// containers and not bracket characters.
TEST(ParseDocument, AcceptsOneValueWithSurroundingWhitespace) {
  const std::vector<Accepted> cases = {
      {"number and all four blanks", " \t\r\n1 \t\r\n", "1"},
      {"object", "{\"a\":[1,2,{}]}\n", "{\"a\":[1,2,{}]}"},
      {"string", "\"x\"  ", "\"x\""},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"member order is the document's", "{\"z\":1,\"a\":2,\"m\":3}", "{\"z\":1,\"a\":2,\"m\":3}"},
      {"duplicate keys kept in order", "{\"a\":1,\"b\":2,\"a\":3,\"a\":{\"a\":4,\"a\":5}}",
       "{\"a\":1,\"b\":2,\"a\":3,\"a\":{\"a\":4,\"a\":5}}"},
      {"escapes become raw UTF-8", "\"\\u00e9\\ud83d\\ude00\\n\"", "\"\xC3\xA9\xF0\x9F\x98\x80\\n\""},
      {"raw UTF-8 kept", "\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {"escaped NUL inside a string", "\"a\\u0000b\"", "\"a\\u0000b\""},
      {"brackets inside strings are not nesting", "[\"" + std::string(200, '[') + "\"]",
       "[\"" + std::string(200, '[') + "\"]"},
      {"128 nested arrays", nested_arrays(128), nested_arrays(128)},
      {"128 nested objects", nested_objects(127) + " ", nested_objects(127)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse_document(c.text);
    if (!value) {
      ADD_FAILURE() << value.error();
      // Going on with the next case lets one run report all failing texts, and keeps the missing
      // value from being read below.
      continue;
    }
    EXPECT_EQ(write_compact(*value), c.compact);
  }
}

TEST(ParseDocument, DuplicateMembersAreSeparateEntries) {
  const auto value = parse_document(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value) << value.error();
  // An object is stored as a vector of key and value pairs; the cast exposes that vector so that
  // entries can be checked by position. A lookup by key could not tell the two "a" members apart.
  const auto& members = static_cast<const Json::object_t::Container&>(value->get_ref<const Json::object_t&>());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, 1);
  EXPECT_EQ(members[1].first, "b");
  EXPECT_EQ(members[2].first, "a");
  EXPECT_EQ(members[2].second, 3);
}

// The spelling decides the kind. Digits alone give unsigned, a leading minus gives signed even for
// -0, and a fraction or exponent gives floating point even when the value is whole, as in 1e2.
// Integers that fit neither 64-bit type fall back to floating point; the table has the last value
// that fits and the first that does not on both ends.
TEST(ParseDocument, KeepsNumberKinds) {
  struct Case {
    std::string text;
    Json::value_t kind;
  };
  const std::vector<Case> cases = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-1", Json::value_t::number_integer},
      {"-0", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"1.5", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"18446744073709551616", Json::value_t::number_float},  // past u64
      {"-9223372036854775809", Json::value_t::number_float},  // past i64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_document(c.text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->type(), c.kind);
  }
  // The kind alone would not reveal rounding. A double cannot hold 18446744073709551615, so a
  // detour through one would show here. These three texts parsed in the loop above, so the results
  // can be dereferenced directly.
  EXPECT_EQ(parse_document("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parse_document("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(parse_document("1.5")->get<double>(), 1.5);
}

struct Refused {
  std::string name;
  std::string text;
  // The complete message, including line and column.
  std::string error;
};

TEST(ParseDocument, RefusesWithPositionedErrors) {
  // The depth error comes one byte after the bracket that goes too deep, if there is one. For 129
  // objects, 128 levels take 640 bytes, the next brace is byte 641 and the error is at 642. For
  // 129 arrays it is 130, or 129 when the text ends there. A missing comma before a key is
  // reported at the key's closing quote, hence column 10.
  const std::vector<Refused> cases = {
      // Not exactly one value.
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n\t", "EOF while parsing a value at line 2 column 1"},
      {"trailing data", "[1] x", "trailing characters at line 1 column 5"},
      {"two values", "{} {}", "trailing characters at line 1 column 4"},
      {"two strings back to back", "\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {"two numbers", "1 2", "trailing characters at line 1 column 3"},
      {"a number and a minus", "1-", "trailing characters at line 1 column 2"},
      {"leading zero", "01", "trailing characters at line 1 column 2"},
      {"NUL after the value", "1\0"s, "trailing characters at line 1 column 2"},
      {"form feed is not a blank", "1\f", "trailing characters at line 1 column 2"},
      {"trailing data on a later line", "{\"a\":1}\n\n  ]", "trailing characters at line 3 column 3"},
      // Unexpected bytes.
      {"no value", "x", "expected value at line 1 column 1"},
      {"value on a later line", "[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"comment", "// note\n1", "expected value at line 1 column 1"},
      {"non-ASCII byte outside a string", "\xFF", "expected value at line 1 column 1"},
      {"NUL where a value belongs", "[1,\0]"s, "expected value at line 1 column 4"},
      {"bad literal", "[trux]", "expected ident at line 1 column 5"},
      {"capitalized literal", "True", "expected value at line 1 column 1"},
      {"trailing comma in array", "[1, ]", "trailing comma at line 1 column 5"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"missing value in object", "{\"a\":}", "expected value at line 1 column 6"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"unquoted key", "{a:1}", "key must be a string at line 1 column 2"},
      // End of input inside a value.
      {"open array", "[1", "EOF while parsing a list at line 1 column 2"},
      {"after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"open object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"key without value", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"cut literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"cut number", "[1.", "EOF while parsing a value at line 1 column 3"},
      // Numbers and strings.
      {"minus without digits", "-x", "invalid number at line 1 column 2"},
      {"float out of range", "1e999", "number out of range at line 1 column 5"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw newline in a string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"short unicode escape", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"lone leading surrogate", "\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"lone trailing surrogate", "\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"invalid UTF-8 byte", "\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"cut UTF-8 sequence", "\"\xC3\"", "invalid UTF-8 at line 1 column 3"},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 3"},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", "invalid UTF-8 at line 1 column 3"},
      // Nesting.
      {"129 nested arrays", nested_arrays(129), "recursion limit exceeded at line 1 column 130"},
      {"129 nested objects", nested_objects(129), "recursion limit exceeded at line 1 column 642"},
      {"129 levels, cut after the last bracket", std::string(129, '['),
       "recursion limit exceeded at line 1 column 129"},
      {"an earlier syntax error wins", "[x" + nested_arrays(200) + "]", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse_document(c.text);
    if (value) {
      // Printing the accepted value shows what the parser made of a text it was meant to refuse.
      ADD_FAILURE() << "accepted as " << write_compact(*value);
      continue;
    }
    EXPECT_EQ(value.error(), c.error);
  }
}

// The writer takes both JSON types: the ordered one keeps b before a as inserted, the standard one
// sorts its keys. The literals with \xFF are split before the b because a hex escape would
// otherwise swallow it as another digit.
TEST(WriteCompact, WritesRawUtf8AndNeverThrows) {
  Json ordered = Json::object();
  ordered["b"] = 1;
  ordered["a"] = "\xC3\xA9";
  EXPECT_EQ(write_compact(ordered), "{\"b\":1,\"a\":\"\xC3\xA9\"}");

  // The inner list becomes an array because its elements are not key and value pairs, unlike those
  // of the outer list.
  const nlohmann::json sorted = {{"b", 1}, {"a", {1.5, nullptr, true}}};
  EXPECT_EQ(write_compact(sorted), "{\"a\":[1.5,null,true],\"b\":1}");

  // Strings built in code may hold bytes that are not UTF-8; they are replaced, not thrown on.
  EXPECT_EQ(write_compact(Json("a\xFF"
                               "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // A lead byte whose sequence is cut off by the end of the string also becomes a single U+FFFD.
  EXPECT_EQ(write_compact(nlohmann::json("\xC3")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace lindevar::json
