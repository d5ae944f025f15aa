/*
 * Checks the JSON form of a device session's metadata in both directions. One table pins the exact
 * text written, a second feeds hand-written documents to the reader and compares either the whole
 * session or the exact error, and the last test sends sessions through both. The secret stays out
 * of the text, so the reader takes it as a separate argument and puts it into the session, and
 * into the pending attempt when there is one.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "session/session_storage.hpp"

namespace lindevar::session {

// Lets gtest print a session in failure messages and traces. It stands outside the unnamed
// namespace because gtest finds it through DeviceSession's own namespace, and that lookup does not
// see into the unnamed one. The metadata text leaves the secrets out, so they are printed after
// it; otherwise sessions that differ only in a secret would look the same.
std::ostream& operator<<(std::ostream& out, const DeviceSession& s) {
  const auto text = session_metadata_json(s);
  out << (text ? *text : "?");
  if (s.pending) out << " attempt secret " << s.pending->secret;
  return out << " secret " << s.secret.value_or("none");
}

namespace {

// Goes into parse_stored_session as its second argument and into the expected sessions, so a match
// shows that the reader took the secret from the argument and not from the text.
const std::string kSecret = "stored-secret";

BootstrapAttempt stored_attempt(std::string request_id, std::string name, std::string platform) {
  return {std::move(request_id), kSecret, std::move(name), std::move(platform)};
}

// The whole text is compared, so key order, the absence of spaces and null for an absent id are
// all part of the form. Non-ASCII text stays unescaped while quotes and backslashes do not: the
// three characters d, quote and backslash of device_id become five.
TEST(SessionMetadata, WrittenForm) {
  const struct {
    std::string name;
    DeviceSession session;
    std::string text;
  } cases[] = {
      {"empty", {}, R"({"pending":null,"group_id":null,"device_id":null,"revoked":false})"},
      {"attempt without its secret",
       {.pending = BootstrapAttempt{"r-1", "never-written", "Desk", "windows"}, .secret = "never-written"},
       R"({"pending":{"request_id":"r-1","name":"Desk","platform":"windows"},"group_id":null,"device_id":null,"revoked":false})"},
      {"trusted, non-ASCII as is",
       {.group_id = "g\u00E9", .device_id = "d\"\\", .secret = "trusted-secret"},
       "{\"pending\":null,\"group_id\":\"g\u00E9\",\"device_id\":\"d\\\"\\\\\",\"revoked\":false}"},
      {"revoked",
       {.group_id = "g", .secret = "revoked-secret", .revoked = true},
       R"({"pending":null,"group_id":"g","device_id":null,"revoked":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = session_metadata_json(c.session);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
    // In the attempt case both secrets hold the same value, so one search covers both. A session
    // without a secret searches for a text that does not occur.
    EXPECT_EQ(text->find(c.session.secret.value_or("no secret")), std::string::npos);
  }
}

// Pins the reader's rules: objects match by key in any order, arrays by position; pending and the
// ids may be missing, revoked may not; unknown keys are skipped and repeated ones refused. For
// trailing characters the column counts from 1: {"pending":null,"revoked":false} has 32
// characters, so an x right after it is at column 33, and a brace after one space at 34.
TEST(SessionMetadata, ReadForm) {
  const auto session = [](std::optional<BootstrapAttempt> pending, std::optional<std::string> group,
                          std::optional<std::string> device, bool revoked) -> Result<DeviceSession> {
    // Returns a Result so that a success and an error fit the same table column.
    return DeviceSession{std::move(pending), std::move(group), std::move(device), kSecret, revoked};
  };
  const auto error = [](std::string text) -> Result<DeviceSession> { return fail("CREDENTIAL_STORE: " + text); };
  const struct {
    std::string name;
    std::string text;
    Result<DeviceSession> expected;
  } cases[] = {
      {"object",
       R"({"pending":{"request_id":"r","name":"n","platform":"p"},"group_id":"g","device_id":"d","revoked":false})",
       session(stored_attempt("r", "n", "p"), "g", "d", false)},
      {"keys in another order", R"({"revoked":true,"device_id":"d","group_id":"g","pending":null})",
       session(std::nullopt, "g", "d", true)},
      {"array", R"([["r","n","p"],"g","d",true])", session(stored_attempt("r", "n", "p"), "g", "d", true)},
      {"array of nulls", R"([null,null,null,false])", session(std::nullopt, std::nullopt, std::nullopt, false)},
      {"attempt as array inside object", R"({"pending":["r","n","p"],"revoked":false})",
       session(stored_attempt("r", "n", "p"), std::nullopt, std::nullopt, false)},
      {"attempt as object inside array", R"([{"platform":"p","name":"n","request_id":"r"},null,null,false])",
       session(stored_attempt("r", "n", "p"), std::nullopt, std::nullopt, false)},
      {"unknown keys skipped", R"({"version":2,"pending":null,"extra":{"revoked":"x"},"revoked":false,"z":[]})",
       session(std::nullopt, std::nullopt, std::nullopt, false)},
      {"secret inside pending skipped",
       R"({"pending":{"request_id":"r","secret":"old","name":"n","platform":"p"},"revoked":false})",
       session(stored_attempt("r", "n", "p"), std::nullopt, std::nullopt, false)},
      {"ids null", R"({"pending":null,"group_id":null,"device_id":null,"revoked":false})",
       session(std::nullopt, std::nullopt, std::nullopt, false)},
      {"ids missing", R"({"pending":null,"revoked":true})", session(std::nullopt, std::nullopt, std::nullopt, true)},
      {"empty ids kept", R"({"pending":null,"group_id":"","device_id":"","revoked":false})",
       session(std::nullopt, "", "", false)},
      {"white space around", " \r\n\t{\"pending\":null,\"revoked\":false} \n", session(std::nullopt, {}, {}, false)},
      {"pending missing means no attempt", R"({"group_id":"g","device_id":"d","revoked":false})",
       session(std::nullopt, "g", "d", false)},
      {"revoked missing", R"({"pending":null,"group_id":"g"})", error("missing field `revoked`")},
      {"attempt field missing", R"({"pending":{"request_id":"r","name":"n"},"revoked":false})",
       error("missing field `platform`")},
      {"duplicate key", R"({"pending":null,"revoked":false,"revoked":false})", error("duplicate field `revoked`")},
      {"duplicate id", R"({"pending":null,"group_id":null,"group_id":"g","revoked":false})",
       error("duplicate field `group_id`")},
      {"duplicate key in attempt",
       R"({"pending":{"request_id":"r","name":"n","name":"m","platform":"p"},"revoked":false})",
       error("duplicate field `name`")},
      {"group_id a number", R"({"pending":null,"group_id":5,"revoked":false})",
       error("invalid type: integer `5`, expected a string")},
      {"device_id a boolean", R"({"pending":null,"device_id":true,"revoked":false})",
       error("invalid type: boolean `true`, expected a string")},
      {"revoked null", R"({"pending":null,"revoked":null})", error("invalid type: null, expected a boolean")},
      {"revoked a string", R"({"pending":null,"revoked":"false"})",
       error("invalid type: string \"false\", expected a boolean")},
      {"pending a string", R"({"pending":"r","revoked":false})",
       error("invalid type: string \"r\", expected struct BootstrapAttempt")},
      {"attempt field a number", R"({"pending":{"request_id":1,"name":"n","platform":"p"},"revoked":false})",
       error("invalid type: integer `1`, expected a string")},
      {"not a record", R"("session")", error("invalid type: string \"session\", expected struct SessionSnapshot")},
      {"short array", R"([null,"g","d"])", error("invalid length 3, expected struct SessionSnapshot with 4 elements")},
      {"empty array", R"([])", error("invalid length 0, expected struct SessionSnapshot with 4 elements")},
      {"short attempt array", R"([["r","n"],null,null,false])",
       error("invalid length 2, expected struct BootstrapAttempt with 3 elements")},
      {"long array", R"([null,null,null,false,null])", error("invalid length 5, expected fewer elements in array")},
      {"trailing data", R"({"pending":null,"revoked":false}x)", error("trailing characters at line 1 column 33")},
      {"second value", R"({"pending":null,"revoked":false} {})", error("trailing characters at line 1 column 34")},
      {"empty", "", error("EOF while parsing a value at line 1 column 0")},
      {"not JSON", "session", error("expected value at line 1 column 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    const auto actual = parse_stored_session(c.text, kSecret);
    // The expected side picks the branch. The ASSERTs come before the result is dereferenced, and
    // a failed one ends the whole test, leaving the later cases unrun.
    if (c.expected) {
      ASSERT_TRUE(actual.has_value()) << actual.error();
      EXPECT_EQ(*actual, *c.expected);
    } else {
      ASSERT_FALSE(actual.has_value()) << *actual;
      EXPECT_EQ(actual.error(), c.expected.error());
    }
  }
}

// The sessions all carry kSecret, since the reader fills in that value and equality covers the
// secret too. The cases keep apart what a loose reader could merge: an empty group_id is not an
// absent one, and an attempt with an empty name is still an attempt.
TEST(SessionMetadata, RoundTrip) {
  const DeviceSession cases[] = {
      {.secret = kSecret},
      {.pending = stored_attempt("9b2d6f0e-1c4a-4e8b-9f3d-2a7c5e1b0d4f", "B\u00FCro \u2603", "windows"),
       .secret = kSecret},
      {.pending = stored_attempt("r", "", "windows"), .group_id = "g", .device_id = "d", .secret = kSecret},
      {.group_id = "g", .device_id = "d", .secret = kSecret, .revoked = true},
      {.group_id = "", .secret = kSecret},
  };
  for (const auto& session : cases) {
    SCOPED_TRACE(testing::PrintToString(session));
    const auto text = session_metadata_json(session);
    ASSERT_TRUE(text.has_value()) << text.error();
    const auto back = parse_stored_session(*text, kSecret);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, session);
  }
}

}  // namespace
}  // namespace lindevar::session
