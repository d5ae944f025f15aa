/*
 * Checks the event stream's pure helpers (URL, delay, message parsing) and then the whole loop of
 * connecting, reading, waiting and stopping. The fixture runs the stream as a detached coroutine
 * on a two-thread runtime, over a transport that replays scripted attempts and a sleep hook that
 * records each delay. Most stream tests queue attempts, start the stream, then poll from the test
 * thread until a counter or a recorded list shows the expected state. Those records are shared
 * across threads, so they sit behind mutexes or atomics. The stream's callbacks point into the
 * fixture, so a started stream has to end before the fixture is destroyed.
 */
#include "network/event_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "support/run_sync.hpp"
#include "support/eventually.hpp"

namespace lindevar::network {
namespace {

using lindevar::testing::eventually;

using namespace std::chrono_literals;
using Kind = WebSocketItem::Kind;

TEST(EventsUrl, RewritesOnlyLowerCaseHttpSchemes) {
  const struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://devices.example", "wss://devices.example/v1/events"},
      {"http://127.0.0.1:3100/devices-api", "ws://127.0.0.1:3100/devices-api/v1/events"},
      {"https://", "wss:///v1/events"},
      {"HTTPS://devices.example", "HTTPS://devices.example/v1/events"},
      {"ws://devices.example", "ws://devices.example/v1/events"},
      {"Http://devices.example", "Http://devices.example/v1/events"},
      {"", "/v1/events"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_url(c.base), c.url) << c.base;
}

// The delay is two to the power of the count, capped at 30: count 4 gives 16, while count 5 would
// give 32 and is cut. The largest count guards against a doubling that overflows before the cap
// applies.
TEST(ReconnectDelay, DoublesFromTwoSecondsAndStopsAtThirty) {
  const std::pair<std::uint32_t, long> cases[] = {
      {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {7, 30}, {std::numeric_limits<std::uint32_t>::max(), 30}};
  for (const auto& [count, seconds] : cases) EXPECT_EQ(reconnect_delay(count).count(), seconds) << count;
}

// White space around the value is accepted, but a second value or stray text after it makes the
// whole message nullopt, as does empty text.
TEST(EventText, IsExactlyOneJsonValue) {
  EXPECT_EQ(parse_event_text(R"( {"type":"feed.changed","x":1} )"), json::Json({{"type", "feed.changed"}, {"x", 1}}));
  EXPECT_EQ(parse_event_text("[1,2]"), json::Json::array({1, 2}));
  EXPECT_EQ(parse_event_text("7\n"), json::Json(7));
  for (const char* text : {"not json", R"({"type":)", R"({"type":"x"} trailing)", "{} {}", ""})
    EXPECT_EQ(parse_event_text(text), std::nullopt) << text;
}

// Each connect takes the next scripted attempt; once the script is used up, connects hang until
// they are cancelled. A connection replays its items, then hangs until its read is cancelled.
class ScriptedTransport final : public WebSocketTransport {
 public:
  // With a failure set, the connect fails with that text and the items are ignored. With no
  // failure and no items, the connection opens and stays silent.
  struct Attempt {
    std::optional<std::string> failure;
    std::vector<WebSocketItem> items;
  };

  void push(Attempt attempt) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(attempt));
  }
  int connects() const { return connects_; }
  int open_connections() const { return *open_; }
  std::vector<HttpHeader> last_headers() const {
    std::lock_guard lock(mutex_);
    return last_headers_;
  }
  std::string last_url() const {
    std::lock_guard lock(mutex_);
    return last_url_;
  }

  boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(
      std::string url, std::vector<HttpHeader> headers) override {
    // Counted before the outcome is known, so connects() includes attempts that fail or hang.
    ++connects_;
    std::optional<Attempt> attempt;
    {
      // The lock covers only the script and the records. It is released before the co_await below,
      // because a coroutine may resume on another thread and must not hold a mutex while
      // suspended.
      std::lock_guard lock(mutex_);
      last_url_ = url;
      last_headers_ = headers;
      if (!script_.empty()) {
        attempt = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (!attempt) {
      // An hour outlasts every wait in these tests, so in practice this ends only by cancellation.
      co_await runtime::sleep(1h);
      co_return fail("unreachable");
    }
    if (attempt->failure) co_return fail(*attempt->failure);
    co_return std::make_unique<Connection>(std::move(attempt->items), open_);
  }

 private:
  class Connection final : public WebSocketConnection {
   public:
    Connection(std::vector<WebSocketItem> items, std::shared_ptr<std::atomic<int>> open)
        : items_(items.begin(), items.end()), open_(std::move(open)) {
      // The count follows the object's lifetime, so a test can tell whether the stream has really
      // let go of its connection.
      ++*open_;
    }
    ~Connection() override { --*open_; }
    boost::asio::awaitable<WebSocketItem> next() override {
      // The lines below need an item, so with an empty queue this wait has to end by cancellation
      // and not by running out.
      if (items_.empty()) co_await runtime::sleep(1h);
      auto item = std::move(items_.front());
      items_.pop_front();
      co_return item;
    }

   private:
    std::deque<WebSocketItem> items_;
    // Shared with the transport, so the destructor can still count down if the connection outlives
    // it.
    std::shared_ptr<std::atomic<int>> open_;
  };

  mutable std::mutex mutex_;
  std::deque<Attempt> script_;
  std::atomic<int> connects_{0};
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::vector<HttpHeader> last_headers_;
  std::string last_url_;
};

class EventStreamTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{2};
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  ApiClient api_{"https://devices.example/api", nullptr, nullptr};
  std::mutex mutex_;
  std::vector<std::optional<json::Json>> dispatched_;
  std::vector<long> delays_;
  std::atomic<bool> ended_{false};
  std::optional<runtime::WatchSender<bool>> stop_;

  // Starts the stream; its waits between attempts are recorded and take no time.
  void start(std::string secret = "s3cr3t", bool waits_hang = false) {
    // Each start makes a new stop channel and replaces the previous sender, so an earlier stream
    // must have ended first.
    auto [sender, receiver] = runtime::make_watch<bool>(false);
    stop_.emplace(std::move(sender));
    EventStreamOptions options;
    options.transport = transport_;
    options.sleep = [this, waits_hang](std::chrono::seconds delay) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        delays_.push_back(delay.count());
      }
      // The delay is already recorded at this point, so a test can see that the stream has entered
      // its wait and then stop it there.
      if (waits_hang) co_await runtime::sleep(1h);
    };
    EventDispatcher dispatch = [this](std::optional<json::Json> event) {
      std::lock_guard lock(mutex_);
      dispatched_.push_back(std::move(event));
    };
    // The lambda captures nothing and takes everything as parameters, which are kept in the
    // coroutine frame. Captures would live in the temporary lambda, which is gone once this
    // statement ends, while the coroutine runs on.
    boost::asio::co_spawn(
        runtime_.executor(),
        [](ApiClient api, std::string secret, runtime::WatchReceiver<bool> stop, EventDispatcher dispatch,
           EventStreamOptions options, std::atomic<bool>* ended) -> boost::asio::awaitable<void> {
          co_await run_event_stream(std::move(api), std::move(secret), std::move(stop), std::move(dispatch),
                                    std::move(options));
          *ended = true;
        }(api_, std::move(secret), std::move(receiver), std::move(dispatch), std::move(options), &ended_),
        boost::asio::detached);
  }

  void stop_and_expect_end() {
    stop_->send(true);
    EXPECT_TRUE(eventually([&] { return ended_.load(); })) << "the stream outlived its stop";
  }

  std::vector<long> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  std::vector<std::optional<json::Json>> dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

  void TearDown() override {
    // Also reached when an ASSERT leaves a test early with its stream running. It needs stop_ to
    // be set, so a test that never calls start() must set ended_ itself.
    if (!ended_) stop_and_expect_end();
    runtime_.stop();
  }
};

// Attempts four and six connect and are then lost. The fourth is followed by 16 seconds, not 2,
// which shows that a connection made does not restart the doubling.
TEST_F(EventStreamTest, FailuresWaitLongerEachTimeAndAConnectionDoesNotResetTheCount) {
  for (int i = 0; i < 3; ++i) transport_->push({"connection refused", {}});
  transport_->push({std::nullopt, {{Kind::end, ""}}});  // made, then lost: one more failure
  transport_->push({"HTTP 401", {}});
  transport_->push({std::nullopt, {{Kind::close, ""}}});
  start();
  // The seventh connect finds the script empty and hangs. It comes after the sixth wait, so by
  // then all six delays are recorded and the list no longer changes.
  ASSERT_TRUE(eventually([&] { return transport_->connects() == 7; }))
      << transport_->connects() << " connects, " << delays().size() << " waits";
  EXPECT_EQ(delays(), (std::vector<long>{2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(dispatched(), (std::vector<std::optional<json::Json>>{std::nullopt, std::nullopt}))
      << "each connection is announced once, before any message";
  EXPECT_EQ(transport_->last_url(), "wss://devices.example/api/v1/events");
  const auto headers = transport_->last_headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "Authorization");
  EXPECT_EQ(headers[0].value, "Bearer s3cr3t");
}

// Binary messages are dropped even when they hold valid JSON, and so is text that does not parse.
// Any JSON value passes, not just objects.
TEST_F(EventStreamTest, TextMessagesThatAreJsonReachTheDispatcherInOrder) {
  transport_->push({std::nullopt,
                    {{Kind::text, R"({"type":"feed.changed","groupId":"g"})"},
                     {Kind::binary, R"({"type":"feed.changed"})"},
                     {Kind::text, "not json"},
                     {Kind::text, R"(["session.revoked"])"},
                     {Kind::text, "42"},
                     {Kind::close, ""}}});
  start();
  // The first wait starts only after the close item has been read, so everything before it has
  // been dispatched.
  ASSERT_TRUE(eventually([&] { return delays().size() == 1; }));
  EXPECT_EQ(dispatched(), (std::vector<std::optional<json::Json>>{
                              std::nullopt, json::Json({{"type", "feed.changed"}, {"groupId", "g"}}),
                              json::Json::array({"session.revoked"}), json::Json(42)}));
  EXPECT_EQ(delays(), std::vector<long>{2}) << "a close from the service is a failure";
}

// Three streams run one after another on the same transport, so the connect count carries over: 1,
// then 2, then 3.
TEST_F(EventStreamTest, AStopEndsTheStreamWhileReadingWaitingOrConnecting) {
  {
    SCOPED_TRACE("reading");
    transport_->push({std::nullopt, {}});
    start();
    ASSERT_TRUE(eventually([&] { return transport_->open_connections() == 1; }));
    stop_and_expect_end();
    EXPECT_EQ(transport_->open_connections(), 0) << "the connection was kept after the stop";
    EXPECT_EQ(transport_->connects(), 1);
  }
  {
    SCOPED_TRACE("waiting");
    // Reset before the next start; otherwise the flag left by the previous stream would satisfy
    // stop_and_expect_end() at once.
    ended_ = false;
    transport_->push({"refused", {}});
    start("s3cr3t", true);
    ASSERT_TRUE(eventually([&] { return delays().size() == 1; }));
    stop_and_expect_end();
    EXPECT_EQ(transport_->connects(), 2);
  }
  {
    SCOPED_TRACE("connecting");  // the script is used up: this connect never answers
    ended_ = false;
    start();
    ASSERT_TRUE(eventually([&] { return transport_->connects() == 3; }));
    stop_and_expect_end();
  }
}

TEST_F(EventStreamTest, ASecretThatCannotBeAHeaderFailsEveryAttemptBeforeConnecting) {
  start("bad\nsecret");
  // Waits take no time here, so the loop may run past three before the poll looks; an exact count
  // could be missed.
  ASSERT_TRUE(eventually([&] { return delays().size() >= 3; }));
  EXPECT_EQ(transport_->connects(), 0);
  stop_and_expect_end();
}

TEST_F(EventStreamTest, AStopRaisedBeforeTheStartMakesNoAttempt) {
  auto [sender, receiver] = runtime::make_watch<bool>(true);
  EventStreamOptions options;
  options.transport = transport_;
  testing::run_sync(runtime_,
                    run_event_stream(
                        api_, "s3cr3t", std::move(receiver), [](std::optional<json::Json>) {}, std::move(options)));
  EXPECT_EQ(transport_->connects(), 0);
  // No stop channel was made through start(), so TearDown must not try to send on it.
  ended_ = true;
}

}  // namespace
}  // namespace lindevar::network
