/*
 * Checks the unbounded channel for order, completeness, end of stream, closing and cancellation.
 * Values go in through tx, from the test thread or from plain threads, and come out through
 * coroutines awaiting rx.recv() on a Runtime or a hand-driven io_context. The stream ends only
 * when the last sender is destroyed, so tests move tx into a short-lived local named gone; without
 * that, receive_all() would wait forever.
 */
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "unit/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::expect_operation_aborted;
using test::run_on;

// Receives until the end of the stream.
asio::awaitable<std::vector<int>> receive_all(ChannelReceiver<int>& rx) {
  std::vector<int> values;
  while (auto value = co_await rx.recv()) values.push_back(*value);
  co_return values;
}

TEST(Channel, DeliversInSendOrder) {
  Runtime runtime(2);
  auto [tx, rx] = make_unbounded_channel<int>();
  std::vector<int> sent;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(tx.send(i));
    sent.push_back(i);
  }
  { auto gone = std::move(tx); }
  // Receiving starts only now, with 1000 values queued and no sender left, so the coroutine drains
  // the queue and then sees the end.
  EXPECT_EQ(run_on(runtime, receive_all(rx)), sent);
}

TEST(Channel, EveryValueFromPlainThreadsArrivesExactlyOnceInEachProducersOrder) {
  Runtime runtime(4);
  auto [tx, rx] = make_unbounded_channel<int>();
  constexpr int producers = 4;
  constexpr int per_producer = 5000;

  // Started before the producers so that receives overlap with sends.
  auto received = asio::co_spawn(runtime.executor(), receive_all(rx), asio::use_future);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread owns a copy of the sender, so the stream stays open until the last producer has
    // finished, although tx itself is dropped before the joins.
    threads.emplace_back([p, sender = tx] {
      // The value encodes its origin: producer 2 sending its item 7 gives 2 * 5000 + 7 = 10007,
      // which decodes below as 10007 / 5000 = 2 and 10007 % 5000 = 7.
      for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(sender.send(p * per_producer + i));
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();

  ASSERT_EQ(received.wait_for(test::hang_limit), std::future_status::ready);
  const auto values = received.get();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(producers * per_producer));
  std::vector<int> next(producers, 0);
  for (int v : values) {
    const int p = v / per_producer;
    // Demanding exactly the next number per producer catches gaps and duplicates as well as
    // reordering. Producers may interleave freely.
    ASSERT_EQ(v % per_producer, next[p]) << "producer " << p << " out of order or duplicated";
    ++next[p];
  }
}

TEST(Channel, EndsAfterSendersAreGoneAndQueueIsDrained) {
  Runtime runtime(2);
  auto [tx, rx] = make_unbounded_channel<int>();
  // The optional lets the test drop this second sender at a chosen moment with reset().
  auto copy = std::optional<ChannelSender<int>>(tx);
  tx.send(1);
  copy->send(2);
  { auto gone = std::move(tx); }

  EXPECT_EQ(run_on(runtime, rx.recv()), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  // The outer optional is empty on a time-out. An ended stream would instead give a filled outer
  // optional holding nullopt.
  EXPECT_FALSE(run_on(runtime, with_timeout(20ms, rx.recv())).has_value()) << "one sender is still alive";

  auto waiting = asio::co_spawn(runtime.executor(), rx.recv(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(10ms), std::future_status::timeout);
  // Dropping the last sender must wake a receive that is already waiting.
  copy.reset();
  ASSERT_EQ(waiting.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(run_on(runtime, rx.recv()), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsClosedOrGone) {
  Runtime runtime(2);
  {
    auto [tx, rx] = make_unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(run_on(runtime, rx.recv()), std::optional<int>(1)) << "queued values survive close()";
    EXPECT_EQ(run_on(runtime, rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_unbounded_channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Channel, TimedOutReceivesLoseNoValue) {
  Runtime runtime(4);
  auto [tx, rx] = make_unbounded_channel<int>();
  constexpr int count = 3000;

  // Short time-outs keep cancelling receives while values arrive, so cancellations race with
  // deliveries.
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    int timeouts = 0;
    for (;;) {
      // Two layers: an empty outer optional is a time-out, an empty inner one is the end of the
      // stream, and otherwise the value is inside both.
      auto result = co_await with_timeout(100us, rx.recv());
      if (!result) {
        ++timeouts;
        continue;
      }
      if (!*result) break;
      values.push_back(**result);
    }
    co_return values;
  };
  auto received = asio::co_spawn(runtime.executor(), consume(), asio::use_future);
  // The thread takes the only sender, and mutable lets the body move it out again, so the stream
  // ends once the last value is sent.
  std::thread producer([sender = std::move(tx)]() mutable {
    for (int i = 0; i < count; ++i) {
      sender.send(i);
      // Yielding now and then gives the consumer a chance to empty the queue and wait, which is
      // when time-outs can strike.
      if (i % 16 == 0) std::this_thread::yield();
    }
    auto gone = std::move(sender);
  });
  producer.join();
  ASSERT_EQ(received.wait_for(test::hang_limit), std::future_status::ready);
  const auto values = received.get();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(values[i], i);
}

class ChannelCancellation : public ::testing::TestWithParam<asio::cancellation_type_t> {};

TEST_P(ChannelCancellation, CancelledRecvThrowsAndLaterValueStaysQueued) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>();
  auto recv_accepting_any_cancellation = [](ChannelReceiver<int>& r) -> asio::awaitable<std::optional<int>> {
    // A spawned coroutine reacts only to terminal cancellation by default; without this the
    // partial and total cases would be ignored.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_return co_await r.recv();
  };
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, recv_accepting_any_cancellation(rx),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   done = true;
                   error = e;
                 }));
  // Parks the coroutine inside recv(), so the signal hits a receive that is really waiting.
  drain(io);
  ASSERT_FALSE(done);
  signal.emit(GetParam());
  drain(io);
  ASSERT_TRUE(done);
  expect_operation_aborted(error);

  ASSERT_TRUE(tx.send(42));
  // Gives a waiter left behind by the cancelled receive the chance to take the value, which would
  // make the check below fail.
  drain(io);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(42)) << "nobody may have taken it for the cancelled recv";
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ChannelCancellation,
                         ::testing::Values(asio::cancellation_type::terminal, asio::cancellation_type::partial,
                                           asio::cancellation_type::total));

}  // namespace
}  // namespace lindevar::runtime
