/*
 * Checks the rules by which a device session changes state: beginning an attempt, applying the
 * server's answer, resetting, and deriving the status that is reported as JSON. A session is a
 * plain value that the functions change in place, so many tests compare it whole with an expected
 * session or with a copy taken before the call. begin_bootstrap_attempt puts a pending attempt and
 * its secret into the session, and apply_bootstrap replaces that attempt with a group id and a
 * device id. Status is not stored but computed from these fields and the revoked flag.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "session/device_session.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace lindevar::session {

// Lets GoogleTest print a failed comparison as JSON instead of raw bytes. It has to stay outside
// the unnamed namespace below: argument-dependent lookup searches the namespace of StateSnapshot
// and does not follow into an unnamed one nested in it.
std::ostream& operator<<(std::ostream& out, const StateSnapshot& s) {
  return out << json::write_compact(state_snapshot_json(s));
}

namespace {

using json::Json;

BootstrapAttempt attempt(std::string request_id, std::string secret = "attempt-secret") {
  return {std::move(request_id), std::move(secret), "Desk", "windows"};
}

// The rows fix the order of precedence: revoked beats everything, then both ids together mean
// trusted, then an attempt means pending, and what is left is disconnected. One id alone counts
// for nothing, and the secret has no influence. Ids are judged by presence, so two empty strings
// still give trusted.
TEST(StatusSnapshot, Table) {
  const struct {
    std::string name;
    DeviceSession session;
    std::string status;
  } cases[] = {
      {"empty", {}, "disconnected"},
      {"secret alone", {.secret = "s"}, "disconnected"},
      {"revoked with ids", {.group_id = "g", .device_id = "d", .secret = "s", .revoked = true}, "revoked"},
      {"revoked with attempt", {.pending = attempt("r"), .revoked = true}, "revoked"},
      {"group without device, attempt", {.pending = attempt("r"), .group_id = "g"}, "pending"},
      {"group without device, no attempt", {.group_id = "g"}, "disconnected"},
      {"device without group, no attempt", {.device_id = "d"}, "disconnected"},
      {"attempt alone", {.pending = attempt("r")}, "pending"},
      {"attempt with both ids", {.pending = attempt("r"), .group_id = "g", .device_id = "d"}, "trusted"},
      {"both ids without secret", {.group_id = "g", .device_id = "d"}, "trusted"},
      {"empty ids count as present", {.group_id = "", .device_id = ""}, "trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The final false is the clipboard flag. The session holds no such state, so the snapshot
    // starts with false and the caller sets it.
    const StateSnapshot expected{c.status, "linux-test", c.session.group_id, c.session.device_id, false};
    EXPECT_EQ(status_snapshot(c.session, "linux-test"), expected);
  }
}

TEST(StateSnapshotJson, EmptySessionIsExact) {
  // Absent ids must appear as null and not be left out, so the text is compared exactly, including
  // the order of keys.
  const auto text = serialize_state_snapshot(status_snapshot(DeviceSession{}, kPlatform));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(
      *text,
      R"({"status":"disconnected","platform":"windows","groupId":null,"deviceId":null,"clipboardWatching":false})");
}

TEST(StateSnapshotJson, TrustedKeepsKeyOrderAndCallerFlag) {
  // The quote inside the device id checks escaping: d"1 must come out as d\"1.
  StateSnapshot snapshot = status_snapshot({.group_id = "g-1", .device_id = "d\"1"}, kPlatform);
  snapshot.clipboard_watching = true;
  const auto text = serialize_state_snapshot(snapshot);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            R"({"status":"trusted","platform":"windows","groupId":"g-1","deviceId":"d\"1","clipboardWatching":true})");
}

// A fresh attempt: a 43-character URL-safe secret of 32 bytes, a v4 UUID, shared with the session.
void expect_fresh_attempt(const DeviceSession& session, const BootstrapAttempt& made) {
  // A failed ASSERT here returns from this helper only; the calling test carries on with its own
  // checks.
  ASSERT_TRUE(session.pending.has_value());
  EXPECT_EQ(*session.pending, made);
  EXPECT_EQ(session.secret, made.secret);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters (42 would hold 252).
  // Base64 padding would make it 44, so this also shows there is none.
  EXPECT_EQ(made.secret.size(), 43u);
  const auto bytes = util::base64url_decode(made.secret);
  ASSERT_TRUE(bytes.has_value()) << made.secret;
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_TRUE(util::is_uuid(made.request_id)) << made.request_id;
  // The version digit opens the third group of a UUID: 8 digits, a hyphen, 4 digits and a hyphen
  // put it at index 14.
  EXPECT_EQ(made.request_id[14], '4') << made.request_id;
}

TEST(BeginBootstrap, DisconnectedBecomesPending) {
  DeviceSession session;
  const auto made = begin_bootstrap_attempt(session, "  Desk  ", kPlatform);
  ASSERT_TRUE(made.has_value()) << made.error();
  expect_fresh_attempt(session, *made);
  EXPECT_EQ(made->name, "Desk");
  EXPECT_EQ(made->platform, "windows");
  EXPECT_FALSE(session.group_id || session.device_id || session.revoked);
  EXPECT_EQ(status_snapshot(session, kPlatform).status, "pending");
}

// Calling begin again while an attempt is pending is idempotent: it returns the same request id
// and secret, so a retry continues the same request.
TEST(BeginBootstrap, PendingKeepsItsAttempt) {
  DeviceSession session;
  const auto first = begin_bootstrap_attempt(session, "Desk", kPlatform);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The session's secret is left as it is, even when it no longer matches the attempt.
  session.secret = "changed elsewhere";
  const DeviceSession before = session;

  // The new name and platform are ignored, since the attempt keeps those it was made with.
  const auto second = begin_bootstrap_attempt(session, "Laptop", "other");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->name, "Desk");
  EXPECT_EQ(session, before);
}

// Revoked is checked before the pending attempt. Otherwise the old attempt would be handed out
// again, and its secret with it.
TEST(BeginBootstrap, RevokedStartsOver) {
  DeviceSession session{
      .pending = attempt("old-request", "old-secret"),
      .group_id = "g",
      .device_id = "d",
      .secret = "old-secret",
      .revoked = true,
  };
  const auto made = begin_bootstrap_attempt(session, "Desk", kPlatform);
  ASSERT_TRUE(made.has_value()) << made.error();
  expect_fresh_attempt(session, *made);
  EXPECT_NE(made->request_id, "old-request");
  EXPECT_NE(made->secret, "old-secret");
  EXPECT_FALSE(session.group_id.has_value());
  EXPECT_FALSE(session.device_id.has_value());
  EXPECT_FALSE(session.revoked);
}

// The session secret is replaced as soon as the attempt begins, yet the status stays trusted
// because both ids are kept and outrank the attempt.
TEST(BeginBootstrap, TrustedWithoutAttemptKeepsIds) {
  DeviceSession session{.group_id = "g", .device_id = "d", .secret = "trusted-secret"};
  const auto made = begin_bootstrap_attempt(session, "Desk", kPlatform);
  ASSERT_TRUE(made.has_value()) << made.error();
  expect_fresh_attempt(session, *made);
  EXPECT_NE(session.secret, "trusted-secret");
  EXPECT_EQ(session.group_id, "g");
  EXPECT_EQ(session.device_id, "d");
  EXPECT_EQ(status_snapshot(session, kPlatform).status, "trusted");
}

// The inputs are identical, so a difference can only come from values drawn anew for each attempt.
TEST(BeginBootstrap, EachNewAttemptDrawsAfresh) {
  DeviceSession one;
  DeviceSession two;
  const auto a = begin_bootstrap_attempt(one, "Desk", kPlatform);
  const auto b = begin_bootstrap_attempt(two, "Desk", kPlatform);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret, b->secret);
  EXPECT_NE(a->request_id, b->request_id);
}

// Only the edges are trimmed, and by whole characters, not bytes. In UTF-8 the ideographic space
// is E3 80 80 and デ is E3 83 87, so stripping single bytes that occur in blanks would damage the
// name that follows.
TEST(BeginBootstrap, NameTrimming) {
  const struct {
    std::string name;
    std::string given;
    std::string trimmed;
  } cases[] = {
      {"blanks and tabs", " \t Desk \t ", "Desk"},
      {"line breaks", "\r\n\nDesk\r\n", "Desk"},
      {"vertical tab and form feed", "\v\fDesk\f\v", "Desk"},
      {"inner blanks kept", "  My   Desk  ", "My   Desk"},
      {"no-break space", "\u00A0Desk\u00A0", "Desk"},
      {"next line", "\u0085Desk\u0085", "Desk"},
      {"ideographic space", "\u3000デスク\u3000", "デスク"},
      {"ogham, en quad, hair space", "\u1680\u2000Desk\u200A", "Desk"},
      {"line and paragraph separators", "\u2028Desk\u2029", "Desk"},
      {"narrow and medium spaces", "\u202F\u205FDesk\u205F\u202F", "Desk"},
      {"mixed", " \u00A0\t\u3000Desk \u2003", "Desk"},
      {"zero width space is not white space", "\u200BDesk\u200B", "\u200BDesk\u200B"},
      {"Mongolian vowel separator is not white space", "\u180EDesk", "\u180EDesk"},
      {"non-ASCII at the edges kept", "\u00E9t\u00E9", "\u00E9t\u00E9"},
      {"blanks only", " \t\u00A0\u3000\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSession session;
    const auto made = begin_bootstrap_attempt(session, c.given, kPlatform);
    // Also holds for the last two rows: a name that is empty after trimming is accepted and not
    // reported as an error.
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->name, c.trimmed);
  }
}

Json document(const std::string& text) {
  auto value = json::parse_document(text);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. On a parse
  // failure the caller goes on with a default Json and the text is shown in the report.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

DeviceSession pending_session() {
  // The session secret equals that of the attempt, which is the state begin_bootstrap_attempt
  // leaves behind.
  return {.pending = attempt("r", "attempt-secret"), .secret = "attempt-secret", .revoked = false};
}

// With duplicate keys the first one counts at both levels: "first" wins over "second", and the id
// is d1, not d2 from the same object or d3 from the second device. Unknown keys are ignored and
// empty ids are accepted.
TEST(ApplyBootstrap, SetsIdsAndEndsAttempt) {
  const struct {
    std::string name;
    DeviceSession before;
    std::string body;
    std::string group_id;
    std::string device_id;
  } cases[] = {
      {"pending", pending_session(), R"({"groupId":"g-1","device":{"id":"d-1","name":"Desk"},"extra":[]})", "g-1",
       "d-1"},
      {"empty strings", pending_session(), R"({"groupId":"","device":{"id":""}})", "", ""},
      {"first of duplicate keys", pending_session(),
       R"({"groupId":"first","groupId":"second","device":{"id":"d1","id":"d2"},"device":{"id":"d3"}})", "first", "d1"},
      {"revoked is cleared",
       {.group_id = "old-g", .device_id = "old-d", .secret = "s", .revoked = true},
       R"({"groupId":"g","device":{"id":"d"}})",
       "g",
       "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSession session = c.before;
    const auto applied = apply_bootstrap(session, document(c.body));
    ASSERT_TRUE(applied.has_value()) << applied.error();
    // No pending attempt is named here, so the comparison requires that it is gone. The secret
    // must be the one held before, as the answer brings none.
    const DeviceSession expected{
        .group_id = c.group_id, .device_id = c.device_id, .secret = c.before.secret, .revoked = false};
    EXPECT_EQ(session, expected);
  }
}

// The group is checked before the device, so a body lacking both, such as null, reports the
// missing groupId. The first of duplicate keys decides even when it has the wrong type: a groupId
// of 1 followed by "g" is refused, not skipped.
TEST(ApplyBootstrap, RefusedAnswersChangeNothing) {
  const std::string no_group = "INVALID_RESPONSE: groupId is missing";
  const std::string no_device = "INVALID_RESPONSE: device id is missing";
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"null", no_group},
      {R"(["g",{"id":"d"}])", no_group},
      {R"("g")", no_group},
      {R"({"device":{"id":"d"}})", no_group},
      {R"({"groupId":null,"device":{"id":"d"}})", no_group},
      {R"({"groupId":7,"device":{"id":"d"}})", no_group},
      {R"({"groupId":1,"groupId":"g","device":{"id":"d"}})", no_group},
      {R"({"groupid":"g","device":{"id":"d"}})", no_group},
      {R"({"groupId":"g"})", no_device},
      {R"({"groupId":"g","device":null})", no_device},
      {R"({"groupId":"g","device":{}})", no_device},
      {R"({"groupId":"g","device":{"id":5}})", no_device},
      {R"({"groupId":"g","device":["d"]})", no_device},
      {R"({"groupId":"g","device":{"id":null,"id":"d"}})", no_device},
      {R"({"groupId":"g","deviceId":"d"})", no_device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DeviceSession session = pending_session();
    // The session starts revoked and with an old group so that a partial update would show. For
    // {"groupId":"g"} the group is valid but the device is missing, and group_id must still be
    // "old".
    session.revoked = true;
    session.group_id = "old";
    const DeviceSession before = session;
    const auto applied = apply_bootstrap(session, document(c.body));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(session, before);
  }
}

TEST(ResetSession, ClearsEverything) {
  DeviceSession session{.pending = attempt("r"), .group_id = "g", .device_id = "d", .secret = "s", .revoked = true};
  reset_session(session);
  EXPECT_EQ(session, DeviceSession{});
  // Stated separately because the comparison above would also pass if a default session were
  // itself revoked.
  EXPECT_FALSE(session.revoked);
}

}  // namespace
}  // namespace lindevar::session
