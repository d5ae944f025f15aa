/*
 * Drives the pairing commands against a scripted transport and an in-memory store, then compares
 * four things: the session in memory, the stored copy, the requests sent and the services started.
 * A test pushes its answers before the call, since the command takes them while it runs. An answer
 * may carry a coroutine that runs while its request is in flight, and this is how a test breaks
 * the store or replaces the session halfway through a command. Tests that loop over cases put in a
 * new store and transport and then call install(), so that request counts and stored data do not
 * leak from one case to the next.
 */
#include "session/session_storage.hpp"
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {
namespace {

using Op = platform::MemoryCredentialStore::Operation;

// The data goes in unquoted, so it must already be JSON text: "{}" gives an empty object and
// "null" gives a JSON null.
std::string envelope(const std::string& data) { return R"({"serverTime":"2030-01-01T00:00:00Z","data":)" + data + "}"; }
// A complete success answer. The failure tables below drop or mistype its groupId and device id in
// turn.
const std::string kBootstrap = R"({"groupId":"g1","device":{"id":"d1","name":"n"}})";

class PairingTest : public CommandsTest {
 protected:
  // Returns a copy taken under the session lock. The lock is free again before the test goes on,
  // so later commands can take it. The lambda must outlive its coroutine, and it does because
  // run() finishes within the same expression.
  session::DeviceSession session() {
    return run(
        [&]() -> boost::asio::awaitable<session::DeviceSession> { co_return *co_await state_->session.lock(); }());
  }
  // An empty store and a failed load both return nullopt. The expectation tells them apart by
  // failing the test for the second.
  std::optional<session::DeviceSession> stored() {
    auto loaded = session::load_stored_session(*store_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
  // Gives JSON null when the request does not exist or has no body. Of the two, the expectation
  // reports just the missing request.
  json::Json sent_body(std::size_t index) {
    const auto requests = http_->requests();
    EXPECT_LT(index, requests.size());
    return index < requests.size() && requests[index].body ? json::Json::parse(*requests[index].body) : nullptr;
  }
  // Returns the whole header value, with "Bearer " in front, or an empty string when the request
  // has no such header. An index past the end throws from at(), which also fails the test.
  std::string sent_token(std::size_t index) {
    const auto requests = http_->requests();
    for (const auto& h : requests.at(index).headers)
      if (h.name == "Authorization") return h.value;
    return {};
  }
  // Asks the state command instead of reading the session, so the tests check the status that
  // callers are given.
  std::string status() { return call("state")->value["status"]; }
};

// The code goes out with its spaces, " aB3 ", while the name is trimmed from "  Ноутбук  " to
// "Ноутбук".
TEST_F(PairingTest, JoinStoresTheAttemptFirstAndSendsItsBody) {
  http_->push({201, {}, envelope(R"({"status":"pending","verificationCode":"123456"})")});
  auto answer = call("join_group", {{"code", " aB3 "}, {"name", "  Ноутбук  "}});
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["verificationCode"], "123456");

  // The request id and the secret are not known beforehand, so the expected body and token are
  // built from the attempt the command left in the session.
  const auto attempt = session().pending;
  ASSERT_TRUE(attempt);
  const auto requests = http_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "https://devices.example/v1/pairing-requests");
  // Compared as text and not as parsed JSON, so the field order and the absence of spaces are
  // checked too.
  EXPECT_EQ(*requests[0].body,
            R"({"code":" aB3 ","name":"Ноутбук","platform":"windows","requestId":")" + attempt->request_id + R"("})");
  EXPECT_EQ(sent_token(0), "Bearer " + attempt->secret);
  EXPECT_EQ(status(), "pending");
  EXPECT_EQ(stored()->pending, attempt) << "stored, and still there after the answer";
}

// Three calls share one attempt. The request id, the token and the name "First" come from the
// attempt and stay the same, while the join code is taken from each call, so "C2" replaces "C1".
TEST_F(PairingTest, RetriesAndACreateAfterAJoinReuseTheAttempt) {
  // No answer arrives, so the caller cannot tell whether the service handled the request. The
  // attempt has to survive for the repeat to carry the same id.
  http_->push({.failure = "connection refused"});
  auto first = call("join_group", {{"code", "C1"}, {"name", "First"}});
  ASSERT_TRUE(first && !first->ok);
  EXPECT_TRUE(first->value.get<std::string>().starts_with("NETWORK_UNAVAILABLE: ")) << first->value;
  EXPECT_EQ(status(), "pending");

  http_->push({201, {}, envelope("{}")});
  ASSERT_TRUE(call("join_group", {{"code", "C2"}, {"name", "Second"}})->ok);
  EXPECT_EQ(sent_body(1)["code"], "C2");
  EXPECT_EQ(sent_body(1)["name"], "First");
  EXPECT_EQ(sent_body(1)["requestId"], sent_body(0)["requestId"]);
  EXPECT_EQ(sent_token(1), sent_token(0));

  http_->push({201, {}, envelope(kBootstrap)});
  ASSERT_TRUE(call("create_group", {{"name", "Third"}})->ok);
  // A create sends no code, even after joins that had one. dump() writes the id with its quotes,
  // so the pieces join into valid JSON.
  EXPECT_EQ(sent_body(2), json::Json::parse(R"({"name":"First","platform":"windows","requestId":)" +
                                            sent_body(0)["requestId"].dump() + "}"));
  EXPECT_EQ(sent_token(2), sent_token(0));
}

TEST_F(PairingTest, CreateMakesTheDeviceTrustedStoresItAndStartsTheServices) {
  http_->push({201, {}, envelope(kBootstrap)});
  auto answer = call("create_group", {{"name", "Desk"}});
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value, json::Json::parse(kBootstrap));
  const auto now = session();
  EXPECT_EQ(now.group_id, "g1");
  EXPECT_EQ(now.device_id, "d1");
  EXPECT_FALSE(now.pending);
  // Compares whole sessions, so a field that was changed in memory but not written to the store
  // would show up here.
  EXPECT_EQ(stored(), now);
  EXPECT_EQ(services_.stream_starts, 1);
  EXPECT_EQ(services_.runtime_starts, 1);
  EXPECT_EQ(status(), "trusted");
}

TEST_F(PairingTest, RevokedSessionStartsOverBeforeTheRequest) {
  // The revoked session is put in memory and in the store, because the command has to replace both
  // copies before it sends anything.
  auto revoked = trusted("old");
  revoked.revoked = true;
  set_session(revoked);
  ASSERT_TRUE(session::persist_session(*store_, revoked));
  http_->push({201, {}, envelope("{}"), std::nullopt, [this]() -> boost::asio::awaitable<void> {
                 // While the request is in flight, memory and store already hold only the new attempt.
                 auto during = *co_await state_->session.lock();
                 // These are EXPECT checks because the ASSERT macros leave with a plain return,
                 // which a coroutine may not contain. The session was copied out, so its lock is
                 // not held during the store read below.
                 EXPECT_FALSE(during.group_id);
                 EXPECT_FALSE(during.device_id);
                 EXPECT_FALSE(during.revoked);
                 EXPECT_NE(during.secret, "old");
                 auto kept = session::load_stored_session(*store_);
                 EXPECT_TRUE(kept && *kept && !(*kept)->group_id && (*kept)->secret == during.secret);
               }});
  ASSERT_TRUE(call("join_group", {{"code", "C"}, {"name", "N"}})->ok);
  EXPECT_NE(sent_token(0), "Bearer old");
}

// Each case stops the command at a different point. The columns then show how far it got: whether
// a request went out, what the store holds and which status is reported.
TEST_F(PairingTest, FailurePathsTable) {
  struct Case {
    const char* name;
    const char* command;
    // Runs after install(), so it acts on the store and transport of its own case.
    std::function<void()> arrange;  // store failures, answers
    const char* error;
    // The status follows the session in memory, which can be ahead of the store. A join whose
    // first write fails reports "pending" with nothing stored.
    const char* status_after;
    bool request_sent;
    bool store_holds_attempt;  // else: holds what it held before (nothing)
  };
  const Case cases[] = {
      {"store fails before a join", "join_group", [this] { store_->fail(Op::write, "locked"); },
       "CREDENTIAL_STORE: locked", "pending", false, false},
      {"store fails before a create", "create_group", [this] { store_->fail(Op::write, "locked"); },
       "CREDENTIAL_STORE: locked", "pending", false, false},
      {"create answer without groupId", "create_group",
       [this] {
         http_->push({201, {}, envelope(R"({"device":{"id":"d"}})")});
       },
       "INVALID_RESPONSE: groupId is missing", "pending", true, true},
      {"create answer without device id", "create_group",
       [this] {
         // A numeric id is not turned into text. It counts as missing, just like an absent one.
         http_->push({201, {}, envelope(R"({"groupId":"g","device":{"id":7}})")});
       },
       "INVALID_RESPONSE: device id is missing", "pending", true, true},
      {"create answered 204", "create_group",
       [this] {
         // An empty 204 passes as a success without data, so the complaint is about the first
         // field looked for, groupId.
         http_->push({204, {}, ""});
       },
       "INVALID_RESPONSE: groupId is missing", "pending", true, true},
      {"service refuses the create", "create_group",
       [this] {
         // The error's code and message are joined into one text, "INVALID_INVITE: Unknown code".
         http_->push({400, {}, R"({"error":{"code":"INVALID_INVITE","message":"Unknown code"}})"});
       },
       "INVALID_INVITE: Unknown code", "pending", true, true},
      {"store fails after the answer", "create_group",
       [this] {
         http_->push({201, {}, envelope(kBootstrap), std::nullopt, [this]() -> boost::asio::awaitable<void> {
                        // Set while the request is in flight, so the write of the attempt has
                        // already succeeded and the write after the answer fails. Memory then says
                        // trusted while the store still holds the attempt.
                        store_->fail(Op::write, "full");
                        co_return;
                      }});
       },
       "CREDENTIAL_STORE: full", "trusted", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<platform::MemoryCredentialStore>();
    http_ = std::make_shared<FakeHttpTransport>();
    // services_ is shared by the whole loop, so its counters are reset by hand.
    services_.stream_starts = 0;
    services_.runtime_starts = 0;
    install();
    c.arrange();
    auto answer = call(c.command, {{"name", "N"}, {"code", "C"}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, c.error);
    EXPECT_EQ(status(), c.status_after);
    EXPECT_EQ(http_->requests().size(), c.request_sent ? 1u : 0u);
    // Lifts the failure set by the case before the store is read back.
    store_->heal();
    auto kept = stored();
    EXPECT_EQ(kept && (*kept).pending.has_value(), c.store_holds_attempt);
    // The check above would also accept a stored session without an attempt. Here nothing at all
    // may be stored.
    if (!c.store_holds_attempt) {
      EXPECT_FALSE(kept);
    }
    EXPECT_EQ(services_.stream_starts + services_.runtime_starts, 0) << "nothing started on a failure";
  }
}

// A poll changes the session when the status is exactly "approved" and a usable bootstrap comes
// with it. Other answers must leave the pending session as it was.
TEST_F(PairingTest, PairingStatusActsOnlyOnAnApprovedAnswerWithABootstrap) {
  http_->push({201, {}, envelope("{}")});
  ASSERT_TRUE(call("join_group", {{"code", "C"}, {"name", "N"}})->ok);
  const auto pending = session();

  struct Case {
    const char* data;
    bool ok;
  };
  // Here ok tells whether the answer is handed to the caller as it came. "Approved" and "approved
  // " do not match, so their bootstrap is ignored. An approval without the bootstrap key is passed
  // on, but one whose bootstrap is null or lacks the device is an error.
  const Case untouched[] = {
      {R"({"status":"pending","verificationCode":"1"})", true},
      {R"({"status":"approved"})", true},
      {R"({"status":"Approved","bootstrap":{"groupId":"g","device":{"id":"d"}}})", true},
      {R"({"status":"approved ","bootstrap":{"groupId":"g","device":{"id":"d"}}})", true},
      {R"({"status":"rejected"})", true},
      {"null", true},
      {R"(["approved"])", true},
      {R"({"status":"approved","bootstrap":null})", false},
      {R"({"status":"approved","bootstrap":{"groupId":"g"}})", false},
  };
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.data);
    http_->push({200, {}, envelope(c.data)});
    auto answer = call("pairing_status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok) << answer->value;
    if (c.ok) {
      EXPECT_EQ(answer->value, json::Json::parse(c.data));
    }
    // Checked after each answer, so a change is reported under the case that caused it.
    EXPECT_EQ(session(), pending);
  }
  EXPECT_EQ(services_.stream_starts, 0);

  // Approved, twice (overlapping polls do this): applied both times, services started once.
  const std::string approved = R"({"status":"approved","bootstrap":)" + kBootstrap + "}";
  for (int i = 0; i < 2; ++i) {
    http_->push({200, {}, envelope(approved)});
    auto answer = call("pairing_status");
    ASSERT_TRUE(answer && answer->ok) << answer->value;
    EXPECT_EQ(status(), "trusted");
  }
  EXPECT_EQ(stored(), session());
  EXPECT_EQ(session().secret, pending.secret) << "the attempt's secret stays the device's";
  EXPECT_EQ(services_.stream_starts, 1);
  EXPECT_EQ(services_.runtime_starts, 1);
}

// Both commands must notice, once the answer is in, that the session they began with is gone.
// Otherwise a successful answer would bring back a device that was just logged out.
TEST_F(PairingTest, LateAnswerAfterTheSessionWasReplacedChangesNothing) {
  for (const char* command : {"create_group", "pairing_status"}) {
    SCOPED_TRACE(command);
    store_ = std::make_shared<platform::MemoryCredentialStore>();
    http_ = std::make_shared<FakeHttpTransport>();
    install();
    // A poll needs a pending attempt to ask about, while create_group makes its own.
    if (std::string_view(command) == "pairing_status") {
      http_->push({201, {}, envelope("{}")});
      ASSERT_TRUE(call("join_group", {{"code", "C"}, {"name", "N"}})->ok);
    }
    const std::string answer_data = std::string_view(command) == "create_group"
                                        ? kBootstrap
                                        : R"({"status":"approved","bootstrap":)" + kBootstrap + "}";
    // A logout completes while the request is in flight.
    http_->push({200, {}, envelope(answer_data), std::nullopt, [this]() -> boost::asio::awaitable<void> {
                   // Memory and store are both cleared, so anything found in either one afterwards
                   // was put there by the late answer.
                   session::reset_session(*co_await state_->session.lock());
                   EXPECT_TRUE(session::clear_stored_session(*store_));
                 }});
    auto answer = call(command, {{"name", "N"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "DISCONNECTED: Device is not connected");
    EXPECT_EQ(session(), session::DeviceSession{}) << "not marked trusted without a secret";
    EXPECT_FALSE(stored());
    EXPECT_EQ(status(), "disconnected");
  }
}

}  // namespace
}  // namespace lindevar::testing
