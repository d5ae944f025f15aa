/*
 * Runs with_timeout, sleep and spawn_detached on a Runtime and checks who wins each race between
 * an operation and its timer. In most tests the test thread passes an awaitable to run_on and gets
 * back its value or its exception. Cancellation is observed through the error code
 * operation_aborted, which sleep throws when it is cut short. Durations are chosen far apart, a
 * few milliseconds against 60 seconds, so the winner does not depend on scheduling and elapsed
 * time shows that the loser was cancelled.
 */
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "unit/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::run_on;

// Far longer than any test may take: finishing early proves it was cut short.
constexpr auto forever = 60s;

// The flag lives in the caller and must outlive the coroutine. It is set only for
// operation_aborted, and the rethrow passes the cancellation on as an error, so no value is
// produced.
asio::awaitable<int> sleep_then_return(std::chrono::steady_clock::duration d, int value, bool& cancelled) {
  try {
    co_await sleep(d);
  } catch (const boost::system::system_error& e) {
    cancelled = e.code() == asio::error::operation_aborted;
    throw;
  }
  co_return value;
}

TEST(WithTimeout, TimesOutAndCancelsTheOperation) {
  Runtime runtime(2);
  bool cancelled = false;
  const auto start = Clock::now();
  auto result = run_on(runtime, with_timeout(20ms, sleep_then_return(forever, 1, cancelled)));
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(cancelled) << "the operation must see the cancellation before with_timeout returns";
  // The lower bound shows the timer did not fire early; the upper bound shows the 60-second sleep
  // was not waited out.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_LT(Clock::now() - start, test::hang_limit);
}

TEST(WithTimeout, ReturnsTheValueWhenTheOperationWins) {
  Runtime runtime(2);
  bool cancelled = false;
  const auto start = Clock::now();
  EXPECT_EQ(run_on(runtime, with_timeout(forever, sleep_then_return(1ms, 7, cancelled))), std::optional<int>(7));
  EXPECT_FALSE(cancelled);
  EXPECT_LT(Clock::now() - start, 10s) << "the timer must be cancelled once the operation is done";
}

TEST(WithTimeout, ValueProducedAfterTheTimeOutIsNotDropped) {
  Runtime runtime(2);
  // Swallows the cancellation and still produces its value: dropping it would lose data, e.g. a
  // message already taken off a queue.
  auto stubborn = []() -> asio::awaitable<int> {
    try {
      co_await sleep(forever);
    } catch (const boost::system::system_error&) {
    }
    co_return 5;
  };
  EXPECT_EQ(run_on(runtime, with_timeout(10ms, stubborn())), std::optional<int>(5));
}

TEST(WithTimeout, PropagatesTheOperationsException) {
  Runtime runtime(2);
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("op failed");
  };
  EXPECT_THROW(run_on(runtime, with_timeout(forever, failing())), std::runtime_error);
  auto failing_void = []() -> asio::awaitable<void> {
    throw std::logic_error("void op failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before with_timeout had an awaitable to run.
    co_return;
  };
  EXPECT_THROW(run_on(runtime, with_timeout(forever, failing_void())), std::logic_error);
}

// A void operation has no value to wrap in an optional, so this form yields a bool: true if the
// operation finished, false if the timer won.
TEST(WithTimeout, VoidFormReportsWhetherTheOperationFinished) {
  Runtime runtime(2);
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration timeout;
    std::chrono::steady_clock::duration op;
    bool finished;
  };
  const Case cases[] = {
      {"op first", forever, 1ms, true},
      {"timer first", 10ms, forever, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(run_on(runtime, with_timeout(c.timeout, sleep(c.op))), c.finished);
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST(Sleep, WaitsAtLeastTheDuration) {
  Runtime runtime(1);
  // Taken before the coroutine is handed over, so start-up cost can only lengthen the measured
  // time.
  const auto start = Clock::now();
  run_on(runtime, sleep(15ms));
  EXPECT_GE(Clock::now() - start, 15ms);
}

TEST(Sleep, CancellationEndsItEarlyWithOperationAborted) {
  Runtime runtime(1);
  asio::cancellation_signal signal;
  std::promise<std::exception_ptr> outcome;
  asio::co_spawn(runtime.executor(), sleep(forever),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome.set_value(e); }));
  // emit() must not run concurrently with the runtime thread touching the slot.
  asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto future = outcome.get_future();
  // Waiting with a limit first turns a lost cancellation into a failed test instead of a get()
  // that blocks forever.
  ASSERT_EQ(future.wait_for(test::hang_limit), std::future_status::ready);
  auto error = future.get();
  // A null pointer would mean that sleep ended normally, and rethrow_exception must not be given
  // null.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(SpawnDetached, ThrowingTaskNeitherTerminatesNorTakesTheThread) {
  Runtime runtime(1);  // one thread: later work only runs if it survived
  std::atomic<bool> threw{false};
  // The flag is a parameter, not a capture: the closure is a temporary that dies at the end of
  // this statement, while the coroutine frame keeps its own copy of the reference.
  spawn_detached(runtime.executor(), [](std::atomic<bool>& flag) -> asio::awaitable<void> {
    co_await sleep(1ms);
    flag = true;
    throw std::runtime_error("task failed");
  }(threw));
  spawn_detached(runtime.executor(), []() -> asio::awaitable<void> {
    // An int is not a std::exception, so a handler for that type alone would not stop it.
    throw 42;
    co_return;
  }());

  std::promise<void> later;
  spawn_detached(runtime.executor(), [](std::promise<void>& p) -> asio::awaitable<void> {
    // Longer than the first task's 1ms, so both failures should have happened before this task
    // resumes on the same single thread.
    co_await sleep(10ms);
    p.set_value();
  }(later));
  ASSERT_EQ(later.get_future().wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace lindevar::runtime
