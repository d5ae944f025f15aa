/*
 * Checks the watch channel from make_watch: senders store a value, and each receiver tracks on its
 * own whether it has seen the latest one. Awaiting changed() yields true for an unseen value and
 * false once all senders are gone; wrapped in with_timeout, an empty optional means that neither
 * happened in time. The tests cover races between threads, merging of sends, closing, counting of
 * receivers and cancelled waits. Most use a Runtime with its own threads, while the cancellation
 * test drives a plain io_context by hand to fix the order of steps.
 */
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "unit/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::expect_operation_aborted;
using test::run_on;

TEST(Watch, NoWakeUpIsLostWhenSendRacesWithChanged) {
  Runtime runtime(4);
  auto [tx, rx] = make_watch<int>(0);
  constexpr int rounds = 2000;

  std::mutex mutex;
  std::condition_variable acked_cv;
  int acked = 0;
  bool receiver_gave_up = false;

  // The receiver acknowledges each value and at once waits again, while the sending thread
  // sends the next value as soon as it sees the acknowledgement: the send keeps landing in the
  // window between the receiver's check and its queueing.
  auto receive = [&]() -> asio::awaitable<int> {
    int last = 0;
    for (int i = 1; i <= rounds; ++i) {
      // The outer optional is empty after 5 seconds without a change, and the inner bool is false
      // when the channel has closed. Either one ends the loop with last below rounds.
      auto changed = co_await with_timeout(5s, rx.changed());
      if (!changed || !*changed) break;
      last = rx.borrow();
      // The guard ends with the loop body, so the mutex is not held across the next co_await,
      // where the coroutine may resume on another thread. A break releases it too, before it is
      // locked again below.
      std::lock_guard lock(mutex);
      acked = last;
      acked_cv.notify_one();
      if (last == rounds) break;
    }
    std::lock_guard lock(mutex);
    // Set on every exit, so a sender still waiting for an acknowledgement returns at once if the
    // receiver stopped early.
    receiver_gave_up = last != rounds;
    acked_cv.notify_one();
    co_return last;
  };
  auto received = asio::co_spawn(runtime.executor(), receive(), asio::use_future);

  // The thread owns a copy of the sender. The original stays alive in the test body, so the
  // channel does not close when the thread ends.
  std::thread sender([&, tx = tx] {
    for (int i = 1; i <= rounds; ++i) {
      tx.send(i);
      std::unique_lock lock(mutex);
      // Send i + 1 waits for the acknowledgement of i, so no two sends can merge and each round
      // needs a wake-up of its own.
      if (!acked_cv.wait_for(lock, 10s, [&] { return acked >= i || receiver_gave_up; }) || receiver_gave_up) return;
    }
  });
  sender.join();
  ASSERT_EQ(received.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_EQ(received.get(), rounds);
}

TEST(Watch, SeveralSendsAreSeenAsOneChangeWithTheLatestValue) {
  Runtime runtime(2);
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  // Modifies the stored value in place: the sends leave 2, and adding 1 gives the 3 expected
  // below.
  tx.send_modify([](int& v) { v += 1; });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_TRUE(rx.has_changed()) << "borrow() must not mark the value seen";

  // Unlike borrow(), a completed changed() marks the value seen, which is why has_changed() is
  // false afterwards.
  EXPECT_TRUE(run_on(runtime, rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(run_on(runtime, with_timeout(20ms, rx.changed())).has_value()) << "the burst was one change";

  tx.send(4);
  EXPECT_EQ(rx.borrow_and_update(), 4);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.borrow(), 4);
}

TEST(Watch, WaitingReceiverWakesOnSendFromPlainThread) {
  Runtime runtime(2);
  auto [tx, rx] = make_watch<std::string>("a");
  auto waiting = asio::co_spawn(runtime.executor(), rx.changed(), asio::use_future);
  std::thread([tx = tx] {
    // Gives the receiver time to queue itself, so the send has to wake a waiter and is not just
    // found by its first check.
    std::this_thread::sleep_for(10ms);
    tx.send("b");
  }).join();
  ASSERT_EQ(waiting.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(rx.borrow(), "b");
}

TEST(Watch, ClosesWhenTheLastSenderIsGone) {
  Runtime runtime(2);
  auto [tx, rx] = make_watch<int>(0);
  {
    auto copy = tx;
    tx = std::move(copy);  // move-assign: still exactly one live sender
  }
  // Copied before tx is moved away and dropped, so this becomes the only live sender.
  auto second = std::optional<WatchSender<int>>(tx);
  { auto dropped = std::move(tx); }
  EXPECT_FALSE(run_on(runtime, with_timeout(20ms, rx.changed())).has_value()) << "a sender is still alive";

  // An unseen value is reported before the end.
  second->send(5);
  // The copy takes over the position of rx, with 5 still unseen, so it reports that value once
  // itself before it reports the close.
  auto waiting_copy = rx;
  second.reset();
  EXPECT_TRUE(run_on(runtime, rx.changed()));
  EXPECT_EQ(rx.borrow(), 5);
  EXPECT_FALSE(run_on(runtime, rx.changed()));
  EXPECT_FALSE(run_on(runtime, rx.changed())) << "closed stays closed";
  EXPECT_TRUE(run_on(runtime, waiting_copy.changed()));
  EXPECT_FALSE(run_on(runtime, waiting_copy.changed()));
}

TEST(Watch, WaitingReceiverLearnsOfCloseWhenLastSenderDrops) {
  Runtime runtime(2);
  auto [tx, rx] = make_watch<int>(0);
  auto sender = std::optional<WatchSender<int>>(std::move(tx));
  auto waiting = asio::co_spawn(runtime.executor(), rx.changed(), asio::use_future);
  // Still pending after 20ms: the close must reach a receiver that is already waiting.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  sender.reset();
  ASSERT_EQ(waiting.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST(Watch, SubscribersStartSeenAndAreCounted) {
  auto [tx, rx] = make_watch<int>(7);
  // Sent before subscribe(), so the late receiver starts with 8 already seen while rx, which was
  // there from the start, has it as a change.
  tx.send(8);
  EXPECT_EQ(tx.receiver_count(), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(rx.has_changed());
  {
    auto copy = late;
    EXPECT_EQ(tx.receiver_count(), 3u);
    EXPECT_FALSE(copy.has_changed()) << "a copy starts where its source is";
  }
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.send(9);
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), 9);
}

TEST(Watch, TimedOutChangedLeavesNoStaleWaiterBehind) {
  Runtime runtime(2);
  auto [tx, rx] = make_watch<int>(0);
  // Each round queues a waiter and then cancels it. If one stayed queued, the send below could
  // spend its wake-up on it and leave the live receiver asleep.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_on(runtime, with_timeout(5ms, rx.changed())).has_value());
  auto waiting = asio::co_spawn(runtime.executor(), rx.changed(), asio::use_future);
  // May run before or after the spawned coroutine queues itself. Both orders must complete, since
  // an unseen value is reported without waiting.
  tx.send(1);
  ASSERT_EQ(waiting.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

class WatchCancellation : public ::testing::TestWithParam<asio::cancellation_type_t> {};

TEST_P(WatchCancellation, CancelledChangedCompletesWithOperationAbortedAndMarksNothing) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  auto wait_accepting_any_cancellation = [](WatchReceiver<int>& r) -> asio::awaitable<bool> {
    // A coroutine started by co_spawn reacts only to terminal cancellation by default. Without
    // this reset the partial and total cases would be filtered out before they reached changed().
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_return co_await r.changed();
  };
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, wait_accepting_any_cancellation(rx),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                   done = true;
                   error = e;
                 }));
  drain(io);
  // The receiver must be suspended in changed() before the signal is emitted. The test starts no
  // thread, so emit() cannot overlap with a handler.
  ASSERT_FALSE(done);
  signal.emit(GetParam());
  drain(io);
  ASSERT_TRUE(done);
  expect_operation_aborted(error);

  // The cancelled wait must not affect how the receiver sees later values: this one still counts
  // as unseen.
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
}

INSTANTIATE_TEST_SUITE_P(AllTypes, WatchCancellation,
                         ::testing::Values(asio::cancellation_type::terminal, asio::cancellation_type::partial,
                                           asio::cancellation_type::total));

}  // namespace
}  // namespace lindevar::runtime
