/*
 * Tests what the commands are built on: argument reading, requests with the session's secret, and
 * the start of the event stream and the clipboard runtime. Both services follow one pattern: test
 * that the session is trusted, take the slot, start the service if the slot has none for this
 * session, and check that the session is still the same. Each slot remembers which session its
 * service belongs to, so a service left from an earlier pairing is replaced. The fixture's fakes
 * count starts and living runtimes, and several tests call in from many threads or change the
 * session halfway.
 */
#include <regex>

#include "core/arguments.hpp"
#include "core/service_life.hpp"
#include "core/session_access.hpp"
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::core {
namespace {

using testing::CommandsTest;

// The shell's own rejections carry none of this program's "CODE: " prefixes.
bool carries_program_code(const std::string& text) { return std::regex_search(text, std::regex("^[A-Z_]+: ")); }

TEST_F(CommandsTest, StateOfAnEmptySession) {
  auto answer = call("state");
  ASSERT_TRUE(answer && answer->ok);
  // Compared as text, so the field order counts and the empty ids must be present as null.
  EXPECT_EQ(
      json::write_compact(answer->value),
      R"({"status":"disconnected","platform":"windows","groupId":null,"deviceId":null,"clipboardWatching":false})");
}

// Names are not trimmed or changed in case. A refused name gives no answer at all, which differs
// from an answer that reports an error.
TEST_F(CommandsTest, NamesMatchByteForByte) {
  for (std::string name : {"State", "STATE", "state ", " state", "stat", "state\n", "unknown"}) {
    EXPECT_FALSE(call(name)) << "'" << name << "' must be refused by the shell";
  }
}

TEST_F(CommandsTest, ConcurrentStateCallsAreEachAnswered) {
  set_session(trusted());
  std::vector<std::future<std::optional<Answer>>> calls;
  // The async policy gives each call a thread of its own. The default policy could put the calls
  // off until get() and run them one by one.
  for (int i = 0; i < 20; ++i) calls.push_back(std::async(std::launch::async, [&] { return call("state"); }));
  // Each call gives up on its own within 10 s, so the futures' destructors wait no longer than that.
  if (!all_ready(calls, std::chrono::seconds(20), "a state call never returned")) return;
  for (auto& c : calls) {
    auto answer = c.get();
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value["status"], "trusted");
    EXPECT_EQ(answer->value["deviceId"], "d1");
  }
}

// A whole number must be written as one: 1.0 is refused like 1.5. The largest accepted value is
// 18446744073709551615, the top of the unsigned 64-bit range, and one more is refused. Null counts
// as not given for ttlSeconds and cursor, but is an error for text and enabled. For transfer it is
// a value like any other, so null is accepted there and a missing key is not.
TEST(Arguments, ConversionTable) {
  struct Case {
    const char* args;
    const char* key;
    bool ok;
    const char* value;  // what the reader gave, as JSON ("null" = not given)
  } cases[] = {
      {R"({"ttlSeconds":60})", "ttlSeconds", true, "60"},
      {R"({"ttlSeconds":null})", "ttlSeconds", true, "null"},
      {R"({})", "ttlSeconds", true, "null"},
      {R"({"ttlSeconds":-1})", "ttlSeconds", false, ""},
      {R"({"ttlSeconds":1.5})", "ttlSeconds", false, ""},
      {R"({"ttlSeconds":1.0})", "ttlSeconds", false, ""},
      {R"({"ttlSeconds":18446744073709551616})", "ttlSeconds", false, ""},
      {R"({"ttlSeconds":18446744073709551615})", "ttlSeconds", true, "18446744073709551615"},
      {R"({"ttlSeconds":"60"})", "ttlSeconds", false, ""},
      {R"({"text":"hi"})", "text", true, R"("hi")"},
      {R"({})", "text", false, ""},
      {R"({"text":null})", "text", false, ""},
      {R"({"text":5})", "text", false, ""},
      {R"({"Text":"hi"})", "text", false, ""},
      {R"({"cursor":null})", "cursor", true, "null"},
      {R"({"cursor":"c"})", "cursor", true, R"("c")"},
      {R"({"cursor":7})", "cursor", false, ""},
      {R"({"enabled":true})", "enabled", true, "true"},
      {R"({"enabled":"true"})", "enabled", false, ""},
      {R"({"enabled":null})", "enabled", false, ""},
      {R"({"sourceIds":["a","b"]})", "sourceIds", true, R"(["a","b"])"},
      {R"({"sourceIds":["a",1]})", "sourceIds", false, ""},
      {R"({"sourceIds":"a"})", "sourceIds", false, ""},
      {R"({"transfer":null})", "transfer", true, "null"},
      {R"({"transfer":{"id":1}})", "transfer", true, R"({"id":1})"},
      {R"({})", "transfer", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.key);
    shell::Invocation call{"some_command", json::parse_document(c.args).value()};
    std::string key = c.key;
    // The readers return different types, so this lambda brings them to one JSON result that can
    // be compared with the table.
    Result<json::Json> read = [&]() -> Result<json::Json> {
      auto to_json = [](auto r) -> Result<json::Json> {
        if (!r) return fail(r.error());
        // True for the readers of optional arguments, whose result holds an optional. An empty one
        // becomes null, and the others are converted directly.
        if constexpr (requires { r->has_value(); }) {
          return *r ? json::Json(**r) : json::Json(nullptr);
        } else {
          return json::Json(*r);
        }
      };
      if (key == "ttlSeconds") return to_json(optional_u64(call, key));
      if (key == "cursor") return to_json(optional_string(call, key));
      if (key == "enabled") return to_json(required_bool(call, key));
      if (key == "sourceIds") return to_json(required_string_list(call, key));
      // Already a JSON result, so it needs no conversion.
      if (key == "transfer") return required_value(call, key);
      // Keys not named above, here "text" and its misspelled variant, are read as a required
      // string.
      return to_json(required_string(call, key));
    }();
    EXPECT_EQ(read.has_value(), c.ok) << (read ? json::write_compact(*read) : read.error());
    if (read && c.ok) {
      EXPECT_EQ(json::write_compact(*read), c.value);
    }
    if (!read) {
      EXPECT_FALSE(carries_program_code(read.error())) << read.error();
      EXPECT_NE(read.error().find(c.key), std::string::npos) << "names the argument: " << read.error();
    }
  }
}

TEST_F(CommandsTest, NoSecretMeansDisconnectedAndNoRequest) {
  auto secret = run(require_session_secret(*state_));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error(), "DISCONNECTED: Device is not connected");
  auto result = run(authorized_request(*state_, "GET", "/v1/devices"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "DISCONNECTED: Device is not connected");
  EXPECT_TRUE(http_->requests().empty());
}

// The request asks for a secret and does not look at the status, so a pending attempt and a
// revoked device both get their requests out.
TEST_F(CommandsTest, AuthorizedRequestUsesTheSecretWhateverTheStatus) {
  session::DeviceSession pending;
  pending.pending = session::BootstrapAttempt{"r", "attempt-secret", "n", "windows"};
  pending.secret = "attempt-secret";
  session::DeviceSession revoked = trusted("old-secret");
  revoked.revoked = true;
  for (const auto& [session, secret] : {std::pair{pending, "attempt-secret"}, std::pair{revoked, "old-secret"}}) {
    set_session(session);
    http_->push({200, {}, R"({"serverTime":"2030-01-01T00:00:00Z","data":[1]})"});
    auto result = run(authorized_request(*state_, "GET", "/v1/devices"));
    ASSERT_TRUE(result) << result.error();
    // Takes the latest request, since both rounds use the same transport. The token is expected in
    // the first header.
    EXPECT_EQ(http_->requests().back().headers[0].value, std::string("Bearer ") + secret);
  }
}

TEST_F(CommandsTest, BackgroundServicesStartOnlyForATrustedSession) {
  session::DeviceSession pending;
  pending.pending = session::BootstrapAttempt{"r", "x", "n", "windows"};
  pending.secret = "x";
  session::DeviceSession revoked = trusted();
  revoked.revoked = true;
  session::DeviceSession no_secret = trusted();
  // Has the ids of a trusted device but no secret, so the ids alone must not start a service.
  no_secret.secret.reset();
  for (const auto& session : {session::DeviceSession{}, pending, revoked, no_secret}) {
    set_session(session);
    run(ensure_event_stream(app_));
    run(ensure_clipboard_watcher(app_));
  }
  EXPECT_EQ(services_.stream_starts, 0);
  EXPECT_EQ(services_.runtime_starts, 0);
  EXPECT_TRUE(app_->events().empty());
}

// Eight threads ask for both services at once. The threads that find the slot already filled must
// neither start a second service nor announce one.
TEST_F(CommandsTest, EachServiceStartsOnceAndAnnouncesTheRuntime) {
  set_session(trusted());
  std::vector<std::future<void>> starts;
  for (int i = 0; i < 8; ++i) {
    // Bounded runs: a start that never ends fails its run within 10 s, and with it the future.
    starts.push_back(std::async(std::launch::async, [&] {
      testing::run_sync(runtime_, ensure_event_stream(app_), std::chrono::seconds(10));
      testing::run_sync(runtime_, ensure_clipboard_watcher(app_), std::chrono::seconds(10));
    }));
  }
  if (!all_ready(starts, std::chrono::seconds(20), "a service start never returned")) return;
  // get() throws again whatever the thread threw, so a run that timed out fails the test here.
  for (auto& s : starts) s.get();
  EXPECT_EQ(services_.stream_starts, 1);
  EXPECT_EQ(services_.runtime_starts, 1);
  // The single event comes from the runtime. Starting the stream announces nothing.
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].first, "clipboard-watching-changed");
  EXPECT_TRUE(app_->events()[0].second.is_null());
  auto answer = call("state");
  EXPECT_EQ(answer->value["clipboardWatching"], true);
}

// A failed start must not fill the slot, or the next call would take the runtime as running. The
// count of 2 includes the failed try.
TEST_F(CommandsTest, FailedRuntimeStartLeavesTheSlotEmptyAndIsTriedAgain) {
  set_session(trusted());
  services_.fail_runtime = true;
  run(ensure_clipboard_watcher(app_));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(call("state")->value["clipboardWatching"], false);
  services_.fail_runtime = false;
  run(ensure_clipboard_watcher(app_));
  EXPECT_EQ(services_.runtime_starts, 2);
  EXPECT_EQ(call("state")->value["clipboardWatching"], true);
}

TEST_F(CommandsTest, PausedRuntimeIsLeftAlone) {
  set_session(trusted());
  run([&]() -> boost::asio::awaitable<void> {
    // The slot is filled by hand with a runtime that is not watching. Its tag must belong to the
    // current session's secret, because a runtime with another tag would be replaced instead of
    // left alone.
    auto slot = co_await state_->clipboard_runtime.lock();
    *slot = core::ClipboardRuntime{std::make_unique<testing::FakeRuntimeHandle>(false, services_.runtimes_alive),
                                   core::session_tag("s3cr3t")};
  }());
  run(ensure_clipboard_watcher(app_));
  EXPECT_EQ(services_.runtime_starts, 0);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(call("state")->value["clipboardWatching"], false) << "a paused runtime does not watch";
}

TEST_F(CommandsTest, AFeedResyncReachesTheRunningRuntimeOnly) {
  set_session(trusted());
  run(request_feed_resync(app_));  // none runs: nothing to do, nothing started
  EXPECT_EQ(services_.runtime_starts, 0);
  auto handle = std::make_unique<testing::FakeRuntimeHandle>(true, services_.runtimes_alive);
  // Taken before the handle moves into the slot. The pointer stays good as long as the slot keeps
  // this runtime.
  auto* fake = handle.get();
  run([&]() -> boost::asio::awaitable<void> {
    auto slot = co_await state_->clipboard_runtime.lock();
    *slot = core::ClipboardRuntime{std::move(handle), core::session_tag("s3cr3t")};
  }());
  run(request_feed_resync(app_));
  run(request_feed_resync(app_));
  // Two requests reach the runtime as two resyncs and are not merged into one.
  EXPECT_EQ(fake->resyncs(), 2);
}

// A logout between the trust test and the filling of the slot must not leave a runtime running on
// the removed secret.
TEST_F(CommandsTest, SessionChangedDuringAStartStopsTheNewService) {
  set_session(trusted());
  // Runs inside the start, after the trust test has passed and before the new runtime can be kept.
  services_.during_runtime_start = [&]() -> boost::asio::awaitable<void> {
    session::reset_session(*co_await state_->session.lock());
  };
  run(ensure_clipboard_watcher(app_));
  EXPECT_EQ(services_.runtime_starts, 1);
  EXPECT_EQ(*services_.runtimes_alive, 0) << "the runtime started for the removed session was dropped";
  EXPECT_EQ(call("state")->value["clipboardWatching"], false);

  // The same for the stream: the session changes while ensure_event_stream waits for its slot.
  set_session(trusted());
  // The test holds the slot itself, so ensure_event_stream gets past its trust test and then has
  // to wait here.
  auto slot = run(state_->event_stream.lock());
  auto ensuring = boost::asio::co_spawn(runtime_.executor(), ensure_event_stream(app_), boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it pass the trust test and wait
  // The session must change before the slot is freed. In the other order the stream could start
  // for the old session before the change.
  set_session(trusted("another-secret"));
  slot.unlock();
  if (ensuring.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "ensure_event_stream never ended after the slot was free";
    return;
  }
  ensuring.get();
  EXPECT_EQ(services_.stream_starts, 0);
  EXPECT_FALSE(*run(state_->event_stream.lock())) << "the handle for the replaced session was removed";
}

// A filled slot is not enough to skip a start: the service in it must belong to the current
// secret.
TEST_F(CommandsTest, ServiceOfAnEarlierSessionDoesNotBlockTheCurrentOne) {
  set_session(trusted("first"));
  run(ensure_event_stream(app_));
  run(ensure_clipboard_watcher(app_));
  // Paired again in the same run (the earlier handles were left behind).
  set_session(trusted("second"));
  run(ensure_event_stream(app_));
  run(ensure_clipboard_watcher(app_));
  EXPECT_EQ(services_.stream_starts, 2);
  EXPECT_EQ(services_.runtime_starts, 2);
  EXPECT_EQ(*services_.runtimes_alive, 1) << "the first runtime was stopped";
  // Guards the list of stop signals while it is read. The signals are in the order in which the
  // streams were started.
  std::lock_guard lock(services_.mutex);
  ASSERT_EQ(services_.stream_stops.size(), 2u);
  EXPECT_TRUE(services_.stream_stops[0].borrow()) << "the first stream was told to stop";
  // Replacing the first stream must not stop the second one as well.
  EXPECT_FALSE(services_.stream_stops[1].borrow());
}

}  // namespace
}  // namespace lindevar::core
