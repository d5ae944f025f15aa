#include "clipboard/feed_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/api_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "support/fake_http_transport.hpp"
#include "support/run_sync.hpp"

namespace lindevar::clipboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHttpTransport;
using testing::run_sync;
using SteadyClock = std::chrono::steady_clock;
using Answer = FakeHttpTransport::Answer;

// Far longer than a test may take: a task that ends well before it was cut short.
constexpr auto kForever = 60s;
constexpr auto kShort = 50ms;
const std::string kServerTime = R"("serverTime":"2030-01-01T00:00:00Z")";
const std::string kItemA =
    R"({"id":"a","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z","text":"hi","kind":"text","extra":1})";
const std::string kItemB = R"(["b","d2","2024-05-01T11:00:00.5Z","2024-05-02T12:00:00Z","","files"])";

std::string clocked(const std::string& data) { return "{" + kServerTime + R"(,"data":)" + data + "}"; }

std::function<asio::awaitable<void>()> wait_for(SteadyClock::duration d) {
  return [d]() -> asio::awaitable<void> { co_await runtime::sleep(d); };
}

OutboxItem capture(util::UtcTime captured_at = {1'735'787'045, 0}) {
  return OutboxItem{"say \"hi\" \xC3\xA9", fingerprint_clipboard_text(3, "x", "rt"),
                    "0f8fad5b-d9cb-469f-a165-70867728950e", captured_at, {captured_at.seconds + 900, 0}, 900};
}

class FeedTasks : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{2};
  std::shared_ptr<FakeHttpTransport> fake_ = std::make_shared<FakeHttpTransport>();
  network::ApiClient api_ = network::new_api_client("https://devices.example/", fake_);

  FeedPollResult poll(SteadyClock::duration timeout = FEED_TIMEOUT) {
    return run_sync(runtime_, feed_poll_task(api_, "secret", 77, 5, timeout));
  }

  // The runtime's channels as the upload reads them.
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_ = runtime::make_watch(false);
  std::pair<runtime::WatchSender<WatchState>, runtime::WatchReceiver<WatchState>> state_ =
      runtime::make_watch(WatchState{4, 10, true});

  UploadResult upload(std::uint64_t generation = 4, SteadyClock::duration timeout = UPLOAD_TIMEOUT) {
    return run_sync(runtime_, upload_capture_task(api_, "secret", capture(), stop_.second, state_.second, generation,
                                                  9, timeout));
  }
};

TEST_F(FeedTasks, FeedAnswersBecomeTextsOrOneErrorText) {
  struct Case {
    const char* name;
    Answer answer;
    Result<std::vector<std::string>> ids;
  };
  const Case cases[] = {
      {"items in the answer's order, either form, cursor ignored",
       {200, {}, clocked(R"({"items":[)" + kItemA + "," + kItemB + R"(],"cursor":"c1"})")},
       std::vector<std::string>{"a", "b"}},
      {"empty items", {200, {}, clocked(R"({"items":[]})")}, std::vector<std::string>{}},
      {"data without items", {200, {}, clocked(R"({"cursor":"c1"})")}, fail("INVALID_RESPONSE: missing feed")},
      {"204 gives null data", {204, {}, ""}, fail("INVALID_RESPONSE: missing feed")},
      {"data null", {200, {}, clocked("null")}, fail("INVALID_RESPONSE: missing feed")},
      {"data an array", {200, {}, clocked("[" + kItemA + "]")}, fail("INVALID_RESPONSE: missing feed")},
      {"items an object", {200, {}, clocked(R"({"items":{}})")}, fail("INVALID_RESPONSE: invalid feed")},
      {"items null", {200, {}, clocked(R"({"items":null})")}, fail("INVALID_RESPONSE: invalid feed")},
      {"one unreadable element fails the whole poll",
       {200, {}, clocked(R"({"items":[)" + kItemA + R"(,{"id":"c"}]})")}, fail("INVALID_RESPONSE: invalid feed")},
      {"transport failure unchanged", {200, {}, "", "connection refused"},
       fail("NETWORK_UNAVAILABLE: connection refused")},
      {"service error unchanged",
       {429, {}, R"({"error":{"code":"RATE_LIMITED","message":"slow down","retryAfterSeconds":3}})"},
       fail("RATE_LIMITED: slow down (retry in 3s)")},
      {"bare status unchanged", {500, {}, ""}, fail("HTTP_500 Internal Server Error: Request failed")},
      {"undecodable answer unchanged", {200, {}, "{"}, fail("INVALID_RESPONSE: error decoding response body")},
      {"an exception inside the request is a value",
       {200, {}, clocked(R"({"items":[]})"), std::nullopt,
        []() -> asio::awaitable<void> {
          throw std::runtime_error("boom");
          co_return;
        }},
       fail("NETWORK_UNAVAILABLE: boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->push(c.answer);
    const auto result = poll();
    EXPECT_EQ(result.sequence, 77u);
    EXPECT_EQ(result.task_id, 5u);
    if (c.ids) {
      ASSERT_TRUE(result.result.has_value()) << result.result.error();
      std::vector<std::string> ids;
      for (const auto& text : *result.result) ids.push_back(text.id);
      EXPECT_EQ(ids, *c.ids);
    } else {
      EXPECT_EQ(result.result, fail(c.ids.error()));
    }
  }
  const auto requests = fake_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://devices.example/v1/feed");
  EXPECT_FALSE(requests[0].body);
  ASSERT_EQ(requests[0].headers.size(), 1u) << "no body, no content type";
  EXPECT_EQ(requests[0].headers[0].value, "Bearer secret");
}

TEST_F(FeedTasks, FeedItemsKeepTheirFields) {
  fake_->push({200, {}, clocked(R"({"items":[)" + kItemB + "]}")});
  const auto result = poll();
  ASSERT_TRUE(result.result.has_value()) << result.result.error();
  ASSERT_EQ(result.result->size(), 1u);
  EXPECT_EQ(result.result->front(),
            (network::RemoteText{"b", "d2", {1'714'561'200, 500'000'000}, {1'714'651'200, 0}, "", "files"}));
}

TEST_F(FeedTasks, DeadlinesEndSlowRequests) {
  EXPECT_EQ(FEED_TIMEOUT, SteadyClock::duration(15s));
  EXPECT_EQ(UPLOAD_TIMEOUT, SteadyClock::duration(15s));

  fake_->push({200, {}, clocked(R"({"items":[]})"), std::nullopt, wait_for(kForever)});
  auto start = SteadyClock::now();
  const auto polled = poll(kShort);
  EXPECT_EQ(polled.result, fail("NETWORK_UNAVAILABLE: feed timed out"));
  EXPECT_EQ(polled.sequence, 77u);
  EXPECT_GE(SteadyClock::now() - start, kShort);
  EXPECT_LT(SteadyClock::now() - start, 10s);

  fake_->push({200, {}, clocked("{}"), std::nullopt, wait_for(kForever)});
  start = SteadyClock::now();
  const auto uploaded = upload(4, kShort);
  EXPECT_FALSE(uploaded.uploaded);
  EXPECT_EQ(uploaded.capture_id, capture().capture_id);
  EXPECT_LT(SteadyClock::now() - start, 10s);

  // A slow answer that still comes in time is used.
  fake_->push({200, {}, clocked(R"({"items":[)" + kItemA + "]}"), std::nullopt, wait_for(kShort)});
  EXPECT_EQ(poll(5s).result.value_or(std::vector<network::RemoteText>{}).size(), 1u);
  fake_->push({200, {}, clocked("{}"), std::nullopt, wait_for(kShort)});
  EXPECT_TRUE(upload(4, 5s).uploaded);
}

TEST_F(FeedTasks, UploadBodyHoldsTheCaptureInKeyOrder) {
  struct Case {
    util::UtcTime captured_at;
    const char* time_text;
  };
  const Case cases[] = {
      {{1'735'787'045, 0}, "2025-01-02T03:04:05Z"},
      {{1'735'787'045, 120'000'000}, "2025-01-02T03:04:05.120Z"},
      {{1'735'787'045, 123'456'000}, "2025-01-02T03:04:05.123456Z"},
      {{1'735'787'045, 1}, "2025-01-02T03:04:05.000000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_text);
    fake_->push({200, {}, clocked("{}")});
    const auto answer = run_sync(runtime_, post_clipboard_capture(api_, "secret", capture(c.captured_at)));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto request = fake_->requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://devices.example/v1/transfers/text");
    ASSERT_TRUE(request.body);
    EXPECT_EQ(*request.body, std::string(R"({"captureId":"0f8fad5b-d9cb-469f-a165-70867728950e","capturedAt":")") +
                                 c.time_text +
                                 R"(","source":"clipboard","text":"say \"hi\" )"
                                 "\xC3\xA9"
                                 R"(","ttlSeconds":900})");
    ASSERT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers[0].value, "Bearer secret");
  }
}

TEST_F(FeedTasks, UploadedOnlyWhenThePostSucceeds) {
  struct Case {
    const char* name;
    Answer answer;
    bool uploaded;
  };
  const Case cases[] = {
      {"data", {200, {}, clocked(R"({"transferId":"t"})")}, true},
      {"204", {204, {}, ""}, true},
      {"service refusal", {409, {}, R"({"error":{"code":"DUPLICATE","message":"seen"}})"}, false},
      {"bare status", {503, {}, ""}, false},
      {"transport failure", {200, {}, "", "connection reset"}, false},
      {"undecodable answer", {200, {}, "not json"}, false},
      {"an exception inside the request",
       {200, {}, clocked("{}"), std::nullopt,
        []() -> asio::awaitable<void> {
          throw std::runtime_error("boom");
          co_return;
        }},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->push(c.answer);
    const auto result = upload();
    EXPECT_EQ(result.uploaded, c.uploaded);
    EXPECT_EQ(result.capture_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(result.task_id, 9u);
  }
}

TEST_F(FeedTasks, UploadChecksStopAndWatchingBeforeAnyRequest) {
  struct Case {
    const char* name;
    bool stopped;
    WatchState state;
    std::uint64_t generation;
    bool requested;
  };
  const Case cases[] = {
      {"running and watching", false, {4, 10, true}, 4, true},
      {"stopped", true, {4, 10, true}, 4, false},
      {"paused", false, {4, 10, false}, 4, false},
      {"switched to another generation", false, {5, 10, true}, 4, false},
      {"spawned for a newer generation than the state's", false, {4, 10, true}, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeHttpTransport>();
    api_ = network::new_api_client("https://devices.example", fake_);
    fake_->push({200, {}, clocked("{}")});
    stop_.first.send(c.stopped);
    state_.first.send(c.state);
    const auto result = upload(c.generation);
    EXPECT_EQ(result.uploaded, c.requested);
    EXPECT_EQ(result.task_id, 9u);
    EXPECT_EQ(fake_->requests().size(), c.requested ? 1u : 0u);
  }
}

TEST_F(FeedTasks, StopOrSwitchAfterTheChecksDoesNotEndThePostByItself) {
  const std::function<void()> changes[] = {
      [this] { stop_.first.send(true); },
      [this] { state_.first.send(WatchState{5, 11, true}); },
      [this] { state_.first.send(WatchState{4, 10, false}); },
  };
  for (const auto& change : changes) {
    stop_.first.send(false);
    state_.first.send(WatchState{4, 10, true});
    fake_->push({200, {}, clocked("{}"), std::nullopt, [&change]() -> asio::awaitable<void> {
                   change();
                   co_return;
                 }});
    EXPECT_TRUE(upload().uploaded);
  }
}

// The runtime cancels a task to abandon it: the request in flight ends and no result comes back.
TEST(FeedTasksCancelled, CancellingAbandonsTheRequestInFlight) {
  runtime::Runtime runtime(1);  // one thread: the signal is emitted between the task's own steps
  auto fake = std::make_shared<FakeHttpTransport>();
  const auto api = network::new_api_client("https://devices.example", fake);
  auto stop = runtime::make_watch(false);
  auto state = runtime::make_watch(WatchState{1, 0, true});
  const auto& stop_rx = stop.second;
  const auto& state_rx = state.second;

  // Each starts its task with the signal bound and reports the exception it ended with.
  using Start = std::function<void(asio::cancellation_signal&, std::promise<std::exception_ptr>&)>;
  const auto report = [](std::promise<std::exception_ptr>& p) {
    return [&p](std::exception_ptr e, const auto&) { p.set_value(e); };
  };
  const std::pair<const char*, Start> cases[] = {
      {"feed poll",
       [&](asio::cancellation_signal& s, std::promise<std::exception_ptr>& p) {
         asio::co_spawn(runtime.executor(), feed_poll_task(api, "secret", 1, 1),
                        asio::bind_cancellation_slot(s.slot(), report(p)));
       }},
      {"upload",
       [&](asio::cancellation_signal& s, std::promise<std::exception_ptr>& p) {
         asio::co_spawn(runtime.executor(), upload_capture_task(api, "secret", capture(), stop_rx, state_rx, 1, 2),
                        asio::bind_cancellation_slot(s.slot(), report(p)));
       }},
  };
  for (const auto& [name, start_task] : cases) {
    SCOPED_TRACE(name);
    asio::cancellation_signal signal;
    fake->push({200, {}, clocked(R"({"items":[]})"), std::nullopt, [&]() -> asio::awaitable<void> {
                  asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
                  co_await runtime::sleep(kForever);
                }});
    const auto start = SteadyClock::now();
    std::promise<std::exception_ptr> outcome;
    auto ended = outcome.get_future();
    start_task(signal, outcome);
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    const auto error = ended.get();
    ASSERT_TRUE(error) << "a cancelled task delivered a result";
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
      ADD_FAILURE() << "unexpected exception type";
    }
    EXPECT_LT(SteadyClock::now() - start, 10s);
  }
  EXPECT_EQ(fake->requests().size(), 2u);
}

}  // namespace
}  // namespace lindevar::clipboard
