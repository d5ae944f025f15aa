#include "clipboard/clipboard_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "network/api_client.hpp"
#include "platform/win32/emulated_win32.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_set.hpp"
#include "support/fake_http_transport.hpp"
#include "util/time.hpp"

namespace lindevar::clipboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::win32::EmulatedWin32;
using testing::FakeHttpTransport;
using Kind = RuntimeEventKind;

constexpr std::int64_t kT0 = 1'893'456'000;  // 2030-01-01T00:00:00Z: the service's clock in these tests
constexpr std::uint32_t kErrorAccessDenied = 5;

std::string clocked(std::int64_t server_seconds, const std::string& data) {
  return R"({"serverTime":")" + util::format_rfc3339({server_seconds, 0}).value() + R"(","data":)" + data + "}";
}

std::string feed(const std::string& items = "") { return clocked(kT0, R"({"items":[)" + items + "]}"); }

std::string remote_item(const std::string& id, const std::string& sender, std::int64_t created, std::int64_t expires,
                        const std::string& text) {
  return R"({"id":")" + id + R"(","senderId":")" + sender + R"(","createdAt":")" + util::format_rfc3339({created, 0}).value() +
         R"(","expiresAt":")" + util::format_rfc3339({expires, 0}).value() + R"(","text":")" + text + R"(","kind":"text"})";
}

asio::awaitable<void> wait_for_gate(runtime::EventSet gate) { co_await gate.wait(); }

// The task runs on an io_context that only this thread drives, so each step of a test decides
// exactly what the task has had the chance to do; the listener and bridge threads are real.
class ClipboardRuntimeTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  EmulatedWin32 win32_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakeHttpTransport> http_ = std::make_shared<FakeHttpTransport>();
  network::ApiClient api_ = network::new_api_client("https://devices.example", http_);
  std::map<Kind, int> handled_;
  bool ended_ = false;
  std::optional<ClipboardRuntime> runtime_;

  void TearDown() override {
    if (runtime_) stop_clipboard_runtime_and_wait(std::move(*std::exchange(runtime_, std::nullopt)));
    // Let the task see the stop and reach its end (its expiry queue may hold entries: move the
    // service's clock far ahead so every one has expired).
    set_server_time(kT0 + 100'000);
    for (int i = 0; i < 5 && !ended_; ++i) advance(RUNTIME_TICK);
    EXPECT_TRUE(ended_) << "the task outlived its stop";
    settle();
  }

  void start(RuntimeOptions options = {}) {
    options.clock = clock_;
    options.executor = io_.get_executor();
    options.on_event = [this](Kind kind) { ++handled_[kind]; };
    options.on_end = [this] { ended_ = true; };
    auto started = start_clipboard_runtime(win32_, api_, "secret", "this-device", std::move(options));
    ASSERT_TRUE(started) << started.error();
    runtime_.emplace(std::move(*started));
  }

  // Runs every handler that is ready, giving the real threads a moment to deliver.
  void settle() {
    for (int quiet = 0; quiet < 3;) {
      if (io_.poll() == 0) {
        ++quiet;
        std::this_thread::sleep_for(300us);
      } else {
        quiet = 0;
      }
    }
  }

  template <class Predicate>
  bool run_until(Predicate done, std::chrono::milliseconds limit = 10'000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io_.poll() == 0) std::this_thread::sleep_for(200us);
    }
    settle();
    return true;
  }

  void advance(runtime::Clock::duration step) {
    clock_->advance(step);
    settle();
  }

  // One tick, handled to its end together with the children it started.
  void tick() {
    const int before = handled_[Kind::tick];
    clock_->advance(RUNTIME_TICK);
    ASSERT_TRUE(run_until([&] { return handled_[Kind::tick] > before; }));
  }

  void wait_handled(Kind kind, int count) {
    ASSERT_TRUE(run_until([&] { return handled_[kind] >= count; }))
        << "event " << static_cast<unsigned>(kind) << " handled " << handled_[kind] << " times";
  }

  void set_server_time(std::int64_t seconds) {
    bool done = false;
    auto observe = [](std::shared_ptr<network::ServerClock> clock, util::UtcTime at,
                      bool* flag) -> asio::awaitable<void> {
      const auto now = util::now_utc();
      co_await clock->observe_server_time(now, now, at);
      *flag = true;
    };
    asio::co_spawn(io_, observe(api_.clock, {seconds, 0}, &done), asio::detached);
    ASSERT_TRUE(run_until([&] { return done; }));
  }

  // Start and the first tick: one feed poll whose result only initialises the watermark.
  void start_and_initialise(const std::string& first_feed = feed()) {
    http_->push({200, {}, first_feed});
    start();
    wait_handled(Kind::feed_done, 1);
  }

  std::vector<network::HttpRequest> posts() const {
    std::vector<network::HttpRequest> found;
    for (auto& request : http_->requests()) {
      if (request.method == "POST") found.push_back(request);
    }
    return found;
  }

  std::optional<std::string> marker_on_clipboard() {
    const auto format = win32_.RegisterClipboardFormatW(kTransferFormatName);
    auto bytes = win32_.format_bytes(format);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    return text.substr(0, text.find('\0'));
  }

  // A newer text from another device, found by a resync's poll and written at the next tick.
  void apply_remote_text(std::int64_t expires) {
    http_->push({200, {}, feed(remote_item("r1", "phone", kT0 + 60, expires, "from phone"))});
    const int polls = handled_[Kind::feed_done];
    raise_feed_resync(*runtime_);
    tick();
    wait_handled(Kind::feed_done, polls + 1);
    const int notifications = handled_[Kind::notification];
    tick();
    ASSERT_EQ(win32_.text(), u"from phone");
    // The write's own notification reads the marked text back.
    wait_handled(Kind::notification, notifications + 1);
  }
};

TEST_F(ClipboardRuntimeTest, TextPresentAtStartIsNeverCapturedAndTheFirstFeedOnlyInitialises) {
  ASSERT_TRUE(win32_.put_text(u"was here before"));
  http_->push({200, {}, feed(remote_item("old", "phone", kT0 + 60, kT0 + 600, "already in feed"))});
  http_->push({200, {}, clocked(kT0, "{}")});  // an upload, were one made
  start();
  wait_handled(Kind::feed_done, 1);
  ASSERT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(http_->requests()[0].method, "GET");
  EXPECT_EQ(http_->requests()[0].url, "https://devices.example/v1/feed");
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(win32_.text(), u"was here before");
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(http_->requests().size(), 1u) << "the feed is read only when asked";
}

TEST_F(ClipboardRuntimeTest, ACopyIsCapturedAndUploadedOnceAtTheNextTick) {
  start_and_initialise();
  ASSERT_TRUE(win32_.put_text(u"copied by the user"));
  wait_handled(Kind::notification, 1);
  EXPECT_TRUE(posts().empty()) << "uploads start only at a tick";
  http_->push({200, {}, clocked(kT0, "{}")});
  http_->push({200, {}, clocked(kT0, "{}")});
  tick();
  wait_handled(Kind::upload_done, 1);
  ASSERT_EQ(posts().size(), 1u);
  const auto body = nlohmann::json::parse(posts()[0].body.value_or("null"));
  EXPECT_EQ(posts()[0].url, "https://devices.example/v1/transfers/text");
  EXPECT_EQ(body["source"], "clipboard");
  EXPECT_EQ(body["text"], "copied by the user");
  EXPECT_EQ(body["ttlSeconds"], CLIPBOARD_TTL_SECONDS);
  tick();
  tick();
  EXPECT_EQ(posts().size(), 1u) << "an uploaded capture leaves the outbox";
}

TEST_F(ClipboardRuntimeTest, RemoteTextIsWrittenWithItsMarkerNotCapturedBackAndClearedAtExpiry) {
  start_and_initialise();
  ASSERT_NO_FATAL_FAILURE(apply_remote_text(kT0 + 300));
  http_->push({200, {}, clocked(kT0, "{}")});  // an upload, were one made
  EXPECT_EQ(marker_on_clipboard(), R"({"expiresAt":"2030-01-01T00:05:00Z","transferId":"r1"})");
  tick();
  tick();
  EXPECT_TRUE(posts().empty()) << "a written remote text came back as a capture";

  set_server_time(kT0 + 299);
  tick();
  EXPECT_EQ(win32_.text(), u"from phone") << "cleared before its time";
  set_server_time(kT0 + 301);
  tick();
  EXPECT_EQ(win32_.text(), std::nullopt);
}

// A remote text meets a clipboard another program holds: each tick tries the write again, five
// times after the first, then the text is given up.
class ApplyAgainstABusyClipboard : public ClipboardRuntimeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ApplyAgainstABusyClipboard, IsTriedAtFiveMoreTicksAtMost) {
  const int busy_writes = GetParam();
  start_and_initialise();
  http_->push({200, {}, feed(remote_item("r1", "phone", kT0 + 60, kT0 + 600, "from phone"))});
  raise_feed_resync(*runtime_);
  tick();
  wait_handled(Kind::feed_done, 2);
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, kErrorAccessDenied, busy_writes);
  for (int attempt = 1; attempt <= 5; ++attempt) tick();
  EXPECT_NE(win32_.text(), u"from phone") << "written while the clipboard was held";
  tick();
  tick();
  EXPECT_EQ(win32_.text() == u"from phone", busy_writes == 5);
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(BusyWrites, ApplyAgainstABusyClipboard, ::testing::Values(5, 6));

TEST_F(ClipboardRuntimeTest, AClipboardChangedRightBeforeTheWriteKeepsTheNewContent) {
  start_and_initialise();
  http_->push({200, {}, feed(remote_item("r1", "phone", kT0 + 60, kT0 + 600, "from phone"))});
  raise_feed_resync(*runtime_);
  tick();
  wait_handled(Kind::feed_done, 2);
  win32_.on_before(EmulatedWin32::Function::OpenClipboard, [this] { ASSERT_TRUE(win32_.put_text(u"just copied")); });
  tick();
  tick();
  tick();
  EXPECT_EQ(win32_.text(), u"just copied");
  EXPECT_EQ(marker_on_clipboard(), std::nullopt);
}

TEST_F(ClipboardRuntimeTest, AFailedPollIsRetriedNoSoonerThanFiveSecondsLater) {
  http_->push({.failure = "error sending request: connection refused"});
  start();
  wait_handled(Kind::feed_done, 1);
  http_->push({200, {}, feed()});
  raise_feed_resync(*runtime_);
  for (int second = 1; second < 5; ++second) {
    SCOPED_TRACE(second);
    tick();
    EXPECT_EQ(http_->requests().size(), 1u) << "polled again before the retry delay";
  }
  tick();
  EXPECT_EQ(http_->requests().size(), 2u);
}

TEST_F(ClipboardRuntimeTest, ExpiryLeavesAClipboardTheUserChangedAlone) {
  start_and_initialise();
  ASSERT_NO_FATAL_FAILURE(apply_remote_text(kT0 + 300));
  const int notifications = handled_[Kind::notification];
  ASSERT_TRUE(win32_.put_text(u"the user's own"));
  wait_handled(Kind::notification, notifications + 1);
  http_->push({200, {}, clocked(kT0, "{}")});
  tick();
  set_server_time(kT0 + 400);  // past the remote text, not past the user's capture
  tick();
  EXPECT_EQ(win32_.text(), u"the user's own");
}

TEST_F(ClipboardRuntimeTest, PauseStopsCaptureAndPollingAndResumeStartsFromAFreshBaseline) {
  start_and_initialise();
  set_runtime_watching(*runtime_, false);
  EXPECT_FALSE(runtime_->watching());
  wait_handled(Kind::state_changed, 1);
  ASSERT_TRUE(win32_.put_text(u"copied while paused"));
  wait_handled(Kind::notification, 1);
  raise_feed_resync(*runtime_);
  http_->push({200, {}, feed()});
  http_->push({200, {}, clocked(kT0, "{}")});
  tick();
  tick();
  EXPECT_EQ(http_->requests().size(), 1u) << "no poll and no upload while paused";

  set_runtime_watching(*runtime_, true);
  EXPECT_TRUE(runtime_->watching());
  wait_handled(Kind::state_changed, 2);
  tick();
  wait_handled(Kind::feed_done, 2);
  tick();
  ASSERT_EQ(http_->requests().size(), 2u);
  EXPECT_EQ(http_->requests()[1].method, "GET") << "the switch asks for a fresh feed read";
  EXPECT_TRUE(posts().empty()) << "the text copied while paused was sent after resuming";

  ASSERT_TRUE(win32_.put_text(u"copied after resuming"));
  wait_handled(Kind::notification, 2);
  tick();
  wait_handled(Kind::upload_done, 1);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(*posts()[0].body)["text"], "copied after resuming");
}

TEST_F(ClipboardRuntimeTest, SwitchingWatchingRaisesTheGenerationEveryTimeWithTheCurrentBaseline) {
  start_and_initialise();
  auto& state = *runtime_->state;
  EXPECT_EQ(state.borrow(), (WatchState{0, win32_.sequence(), true}));
  ASSERT_TRUE(win32_.put_text(u"moves the sequence"));
  set_runtime_watching(*runtime_, true);
  EXPECT_EQ(state.borrow(), (WatchState{1, win32_.sequence(), true}));
  set_runtime_watching(*runtime_, true);
  EXPECT_EQ(state.borrow().generation, 2u);
  raise_feed_resync(*runtime_);
  raise_feed_resync(*runtime_);
  EXPECT_EQ(runtime_->resync->borrow(), 2u);
}

TEST_F(ClipboardRuntimeTest, AfterAStopNothingIsCapturedAndTheTaskEndsOnceItsExpiryQueueIsEmpty) {
  start_and_initialise();
  ASSERT_TRUE(win32_.put_text(u"captured before the stop"));
  wait_handled(Kind::notification, 1);
  http_->push({200, {}, clocked(kT0, "{}")});
  stop_clipboard_runtime_and_wait(std::move(*std::exchange(runtime_, std::nullopt)));
  wait_handled(Kind::stop_changed, 1);
  tick();
  tick();
  EXPECT_TRUE(posts().empty()) << "the stop empties the outbox";
  EXPECT_FALSE(ended_) << "ended with a capture still to be cleared";
  EXPECT_EQ(win32_.text(), u"captured before the stop");

  set_server_time(kT0 + CLIPBOARD_TTL_SECONDS + 60);
  tick();
  EXPECT_EQ(win32_.text(), std::nullopt);
  EXPECT_TRUE(ended_);
}

TEST_F(ClipboardRuntimeTest, DroppingTheHandleStopsTheTaskAndPostsTheListenerStop) {
  start_and_initialise();
  const auto quits_before = win32_.quit_messages_taken();
  {
    ClipboardRuntime moved = std::move(*runtime_);
    EXPECT_FALSE(runtime_->watching()) << "a moved-from handle holds nothing";
  }
  runtime_.reset();
  wait_handled(Kind::stop_changed, 1);
  tick();
  EXPECT_TRUE(ended_) << "an empty expiry queue ends the task at the first tick after the stop";
  EXPECT_TRUE(run_until([&] { return win32_.listener_count() == 0; }));
  // The listener thread was let go: it must have left its message loop (its last call into the
  // emulation, which waits for that call to return) before the emulation goes.
  EXPECT_TRUE(run_until([&] { return win32_.quit_messages_taken() > quits_before; }, 10'000ms));
}

// A burst of notifications whose reads keep failing must not keep the tick away: all that are
// queued when a read begins share that read.
TEST_F(ClipboardRuntimeTest, ABurstOfNotificationsWithBusyReadsDoesNotHoldOffTheTick) {
  start_and_initialise();
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, kErrorAccessDenied, 1'000'000);
  // Posted straight to the listener window: a burst that reaches the runtime within moments.
  const auto hwnd = runtime_->listener->hwnd;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(win32_.PostMessageW(hwnd, platform::win32::kWmClipboardUpdate, 0, 0));
  const int ticks = handled_[Kind::tick];
  auto elapsed = 0ms;
  // One read per notification would need 1000 x 775 ms before the next tick.
  while (handled_[Kind::tick] - ticks < 2 && elapsed < 60s) {
    advance(25ms);
    elapsed += 25ms;
  }
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, 0, 0);
  EXPECT_GE(handled_[Kind::tick] - ticks, 2);
  EXPECT_LT(elapsed, 10s);
  EXPECT_GE(handled_[Kind::notification], 1);
  EXPECT_LE(handled_[Kind::notification], 20);
}

// Another program keeps changing the clipboard for five seconds and holds it whenever the runtime
// reads, so notifications keep arriving while each read goes through its retries.
TEST_F(ClipboardRuntimeTest, ASteadyBurstWithBusyReadsKeepsTheTickRhythmAndAStopEndsCaptureWithinATick) {
  start_and_initialise();
  ASSERT_TRUE(win32_.put_text(u"copied before the burst"));
  wait_handled(Kind::notification, 1);
  http_->push({200, {}, clocked(kT0, "{}")});
  http_->push({200, {}, feed()});
  raise_feed_resync(*runtime_);
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, kErrorAccessDenied, 1'000'000);

  const auto hwnd = runtime_->listener->hwnd;
  const int ticks_before = handled_[Kind::tick];  // tick 0, at the start
  auto now = 0ms;
  int notifications_at_stop = -1;
  for (int step = 1; step <= 200; ++step) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(win32_.PostMessageW(hwnd, platform::win32::kWmClipboardUpdate, 0, 0));
    advance(25ms);
    now += 25ms;
    // Each tick is handled no later than one read's retries (775 ms) after it fell due.
    const long due_a_read_ago = now >= 800ms ? (now - 800ms) / 1s + 1 : 0;
    const long due_now = now / 1s + 1;
    const long handled = handled_[Kind::tick] - ticks_before + 1;
    ASSERT_GE(handled, due_a_read_ago) << "at " << now.count() << " ms";
    ASSERT_LE(handled, due_now) << "at " << now.count() << " ms";
    if (now == 1800ms) {
      EXPECT_EQ(posts().size(), 1u) << "the capture was not uploaded at the first tick";
      EXPECT_EQ(http_->requests().size(), 3u) << "the resync's poll did not start at the first tick";
    }
    if (now == 3000ms) {
      send_stop_signal(*runtime_->stop, true);
      settle();
    }
    if (now == 4000ms) notifications_at_stop = handled_[Kind::notification];
  }
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, 0, 0);
  EXPECT_EQ(handled_[Kind::stop_changed], 1);
  EXPECT_EQ(handled_[Kind::notification], notifications_at_stop) << "still reading a tick after the stop";
  EXPECT_LE(handled_[Kind::notification], 200) << "notifications queued before a read were read one by one";
}

TEST_F(ClipboardRuntimeTest, ANotificationDuringTheReadAttemptsGetsAReadOfItsOwn) {
  start_and_initialise();
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, kErrorAccessDenied, 2);
  ASSERT_TRUE(win32_.put_text(u"first"));
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() >= 2; }));  // the ticker and a read retry
  ASSERT_TRUE(win32_.put_text(u"second"));
  settle();
  advance(25ms);
  advance(50ms);  // the third attempt succeeds
  wait_handled(Kind::notification, 2);
  http_->push({200, {}, clocked(kT0, "{}")});
  tick();
  wait_handled(Kind::upload_done, 1);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(*posts()[0].body)["text"], "second");
}

// A feed poll that finished just before a switch of watching cancelled it must not pass for the
// poll started after the switch.
TEST_F(ClipboardRuntimeTest, AStaleChildCompletionIsIgnored) {
  start_and_initialise();
  runtime::EventSet gate_old;
  runtime::EventSet gate_new;
  http_->push({200, {}, feed(remote_item("r1", "phone", kT0 + 60, kT0 + 600, "stale")), std::nullopt, [gate_old] {
                 return wait_for_gate(gate_old);
               }});
  raise_feed_resync(*runtime_);
  tick();
  ASSERT_EQ(http_->requests().size(), 2u);

  // Keep the task in its read attempts while the old poll finishes and the generation changes.
  win32_.fail_next(EmulatedWin32::Function::OpenClipboard, kErrorAccessDenied, 6);
  ASSERT_TRUE(win32_.put_text(u"busy"));
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() >= 2; }));
  set_runtime_watching(*runtime_, true);
  gate_old.raise(0);
  settle();
  for (auto step : {25ms, 50ms, 100ms, 200ms, 400ms}) advance(step);
  wait_handled(Kind::notification, 1);
  EXPECT_EQ(handled_[Kind::feed_done], 1);

  http_->push({200, {}, feed(), std::nullopt, [gate_new] { return wait_for_gate(gate_new); }});
  const int ticks = handled_[Kind::tick];
  clock_->advance(225ms);  // the tick at 2 s starts the new generation's poll
  ASSERT_TRUE(run_until([&] { return handled_[Kind::tick] > ticks; }));
  ASSERT_EQ(http_->requests().size(), 3u);

  // The new poll is still running: a resync must wait for it rather than start a second one.
  http_->push({200, {}, feed()});
  raise_feed_resync(*runtime_);
  tick();
  tick();
  EXPECT_EQ(http_->requests().size(), 3u) << "a second poll ran beside the first";
  EXPECT_EQ(win32_.text(), u"busy");

  gate_new.raise(0);
  ASSERT_TRUE(run_until([&] { return handled_[Kind::feed_done] >= 2; }));
  tick();
  EXPECT_EQ(http_->requests().size(), 4u) << "the resync's poll follows the finished one";
}

TEST(ClipboardRuntimeStart, AListenerThatCannotStartLeavesNothingRunning) {
  EmulatedWin32 win32;
  asio::io_context io;
  win32.fail_next(EmulatedWin32::Function::CreateWindowExW, kErrorAccessDenied);
  RuntimeOptions options;
  options.executor = io.get_executor();
  auto started =
      start_clipboard_runtime(win32, network::new_api_client("https://x", std::make_shared<FakeHttpTransport>()),
                              "secret", "", std::move(options));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("CLIPBOARD_MONITOR: ", 0), 0u) << started.error();
  EXPECT_EQ(io.poll(), 0u) << "a task was spawned";
  EXPECT_EQ(win32.listener_count(), 0u);

  auto no_executor = start_clipboard_runtime(win32, network::new_api_client("https://x", nullptr), "s", "", {});
  EXPECT_FALSE(no_executor);
}

}  // namespace
}  // namespace lindevar::clipboard
