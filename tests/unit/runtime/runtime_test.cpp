/*
 * Checks a Runtime's thread count, its parallelism, its stop() and how it copes with a throwing
 * handler. Handlers are posted to its executor and report back through a condition variable or a
 * promise, with bounded waits so that a hang becomes a failure.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, DefaultsToAtLeastOneThread) {
  Runtime runtime;
  EXPECT_GE(runtime.thread_count(), 1u);
  // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of one.
  EXPECT_EQ(runtime.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, RunsHandlersOnAllItsThreadsAtOnce) {
  constexpr int threads = 4;
  Runtime runtime(threads);
  ASSERT_EQ(runtime.thread_count(), static_cast<std::size_t>(threads));
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  int finished = 0;
  int saw_everyone = 0;
  int on_runtime_thread = 0;
  for (int i = 0; i < threads; ++i) {
    asio::post(runtime.executor(), [&] {
      // The mutex does not serialize the handlers for long: wait_for() releases it, so the others
      // can arrive while this one waits.
      std::unique_lock lock(mutex);
      if (runtime.running_in_this_thread()) ++on_runtime_thread;
      ++arrived;
      changed.notify_all();
      // Only possible if every handler runs on its own thread at the same time.
      if (changed.wait_for(lock, 10s, [&] { return arrived == threads; })) ++saw_everyone;
      ++finished;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // Longer than the 10 s inside the handlers, so a failed meeting is still reported through
    // saw_everyone.
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return finished == threads; }));
  }
  EXPECT_EQ(saw_everyone, threads);
  EXPECT_EQ(on_runtime_thread, threads);
  EXPECT_FALSE(runtime.running_in_this_thread());
}

TEST(Runtime, StopFromOwnThreadDoesNotDeadlockAndLaterWorkIsDropped) {
  Runtime runtime(2);
  std::promise<void> stopped;
  asio::post(runtime.executor(), [&] {
    // A thread cannot join itself, so this call has to return without waiting for its own thread.
    runtime.stop();
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  runtime.stop();  // from outside: waits for the threads
  std::atomic<bool> ran{false};
  asio::post(runtime.executor(), [&] { ran = true; });
  runtime.stop();
  EXPECT_FALSE(ran);
}

TEST(Runtime, HandlerThatThrowsDoesNotEndItsThread) {
  Runtime runtime(1);
  asio::post(runtime.executor(), [] { throw std::runtime_error("handler failed"); });
  // The only thread has to survive the throw to reach this promise.
  std::promise<void> later;
  asio::post(runtime.executor(), [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace lindevar::runtime
