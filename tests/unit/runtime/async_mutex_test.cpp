#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "unit/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::expect_operation_aborted;
using test::hang_limit;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, ExcludesHoldersAcrossRuntimeThreads) {
  Runtime runtime(8);
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: lost updates show a broken exclusion
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int tasks = 32;
  constexpr int rounds = 200;

  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlapped = true;
      const long seen = counter;
      co_await yield();  // hold the lock across a suspension, as real code does
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) done.push_back(asio::co_spawn(runtime.executor(), worker(), asio::use_future));
  for (auto& f : done) ASSERT_EQ(f.wait_for(hang_limit), std::future_status::ready);
  for (auto& f : done) f.get();

  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, tasks * rounds);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsOnceReleased) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GrantsWaitersInQueueOrderWithoutBarging) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> granted;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  auto waiter = [](AsyncMutex& m, std::vector<int>& log, int id) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    log.push_back(id);
    co_await yield();
  };
  std::vector<int> queued;
  for (int id = 0; id < 8; ++id) {
    asio::co_spawn(io, waiter(mutex, granted, id), asio::detached);
    queued.push_back(id);
  }
  drain(io);  // single thread: every waiter has queued, in spawn order
  EXPECT_TRUE(granted.empty());

  holder->unlock();
  // Ownership went straight to the oldest waiter: nobody else can take it in between.
  EXPECT_FALSE(mutex.try_lock());
  drain(io);
  EXPECT_EQ(granted, queued);
  EXPECT_TRUE(mutex.try_lock());
}

// Every way of giving up a guard must release the mutex exactly once.
struct ReleaseCase {
  const char* name;
  void (*release)(AsyncMutex::Guard&);
};

const ReleaseCase release_cases[] = {
    {"unlock, then destroy", [](AsyncMutex::Guard& g) { g.unlock(); }},
    {"unlock twice",
     [](AsyncMutex::Guard& g) {
       g.unlock();
       g.unlock();
     }},
    {"move out, release the new owner, destroy the moved-from",
     [](AsyncMutex::Guard& g) {
       AsyncMutex::Guard other(std::move(g));
       other.unlock();
       g.unlock();
     }},
    {"move-assign, then reassign the owner",
     [](AsyncMutex::Guard& g) {
       AsyncMutex::Guard other;
       other = std::move(g);
       other = AsyncMutex::Guard();
     }},
};

TEST(AsyncMutex, EveryWayOfReleasingReleasesOnce) {
  for (const auto& c : release_cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> events;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    auto waiter = [](AsyncMutex& m, std::vector<std::string>& log, std::string id) -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      log.push_back(id + " in");
      for (int i = 0; i < 3; ++i) co_await yield();  // give a wrongly granted third task its chance
      log.push_back(id + " out");
    };
    asio::co_spawn(io, waiter(mutex, events, "second"), asio::detached);
    asio::co_spawn(io, waiter(mutex, events, "third"), asio::detached);
    drain(io);

    {
      AsyncMutex::Guard guard = std::move(*holder);
      holder.reset();
      c.release(guard);
    }
    EXPECT_FALSE(mutex.try_lock()) << "second task should own it now";
    drain(io);
    const std::vector<std::string> expected{"second in", "second out", "third in", "third out"};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(mutex.try_lock());
  }
}

TEST(AsyncMutex, WaiterCancelledByTimeoutNeverAcquiresAndNextWaiterDoes) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  bool timed_out_done = false;
  bool timed_out_acquired = false;
  asio::co_spawn(io, with_timeout(20ms, mutex.lock()),
                 [&](std::exception_ptr error, std::optional<AsyncMutex::Guard> guard) {
                   EXPECT_FALSE(error);
                   timed_out_done = true;
                   timed_out_acquired = guard.has_value();
                 });
  bool next_acquired = false;
  asio::co_spawn(io, mutex.lock(), [&](std::exception_ptr error, AsyncMutex::Guard guard) {
    EXPECT_FALSE(error);
    next_acquired = guard.owns_lock();
  });

  const auto deadline = std::chrono::steady_clock::now() + hang_limit;
  while (!timed_out_done && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  ASSERT_TRUE(timed_out_done);
  EXPECT_FALSE(timed_out_acquired);
  EXPECT_FALSE(next_acquired);

  holder.reset();  // must go to the remaining waiter, not to the cancelled one ahead of it
  drain(io);
  EXPECT_TRUE(next_acquired);
  EXPECT_TRUE(mutex.try_lock());
}

class AsyncMutexCancellation : public ::testing::TestWithParam<asio::cancellation_type_t> {};

TEST_P(AsyncMutexCancellation, CancelledWaiterLeavesQueueWithOperationAborted) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  auto lock_accepting_any_cancellation = [](AsyncMutex& m) -> asio::awaitable<AsyncMutex::Guard> {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_return co_await m.lock();
  };
  asio::cancellation_signal signal;
  bool done = false;
  bool owned = false;
  std::exception_ptr error;
  asio::co_spawn(io, lock_accepting_any_cancellation(mutex),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, AsyncMutex::Guard g) {
                   done = true;
                   error = e;
                   owned = g.owns_lock();
                 }));
  bool next_acquired = false;
  asio::co_spawn(io, mutex.lock(), [&](std::exception_ptr, AsyncMutex::Guard g) { next_acquired = g.owns_lock(); });
  drain(io);
  ASSERT_FALSE(done);

  signal.emit(GetParam());
  drain(io);
  ASSERT_TRUE(done);
  EXPECT_FALSE(owned);
  expect_operation_aborted(error);

  holder.reset();
  drain(io);
  EXPECT_TRUE(next_acquired);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, AsyncMutexCancellation,
                         ::testing::Values(asio::cancellation_type::terminal, asio::cancellation_type::partial,
                                           asio::cancellation_type::total));

TEST(Guarded, GuardGivesAccessOnlyWhileHeld) {
  asio::io_context io;
  Guarded<std::vector<int>> numbers(std::vector<int>{1});
  auto guard = numbers.try_lock();
  ASSERT_TRUE(guard);
  (*guard)->push_back(2);
  EXPECT_FALSE(numbers.try_lock());

  bool appended = false;
  asio::co_spawn(
      io,
      [](Guarded<std::vector<int>>& g, bool& flag) -> asio::awaitable<void> {
        auto access = co_await g.lock();
        access->push_back(3);
        flag = true;
      }(numbers, appended),
      asio::detached);
  drain(io);
  EXPECT_FALSE(appended);
  guard->unlock();
  drain(io);
  EXPECT_TRUE(appended);

  auto again = numbers.try_lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace lindevar::runtime
