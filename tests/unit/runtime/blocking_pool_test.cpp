/*
 * Exercises BlockingPool by filling it with jobs that block on a Gate and reading the pool's
 * thread count while they are held. A test waits until a known number of jobs are inside, checks
 * the pool, and only then opens the gate, so the parallelism it sees does not depend on luck.
 * Outcomes that follow later, such as idle threads ending, are polled through eventually(). Jobs
 * mostly capture locals by reference, so those locals are declared before the pool, whose
 * destructor finishes posted work. One test runs a coroutine on a single io thread to see where it
 * resumes.
 */
#include "runtime/blocking_pool.hpp"
#include "unit/runtime/test_support.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;

// Jobs that block until released, counting how many run at the same time. Declare it before the
// pool so it outlives the jobs, and hold an opener declared after the pool so a failed assertion
// cannot leave the pool's destructor waiting on blocked jobs.
class Gate {
 public:
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  };
  // The braced return is a prvalue, so it is built directly in the caller's variable. A temporary
  // destroyed on the way would open the gate too early.
  Opener opener() { return Opener{*this}; }

  // All counters change under the mutex, which the wait releases, so other jobs can enter while
  // this one is blocked.
  void enter() {
    std::unique_lock lock(mutex_);
    ++running_;
    peak_ = std::max(peak_, running_);
    ++entered_;
    changed_.notify_all();
    // The result is ignored: after hang_limit the job leaves even if nobody opened the gate, which
    // bounds how long a joining thread can be held up.
    changed_.wait_for(lock, test::hang_limit, [this] { return open_; });
    --running_;
  }
  // Opening is permanent, so jobs that enter later pass straight through, and the second call made
  // by an Opener changes nothing.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` jobs have entered; false on a hang.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::hang_limit, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int peak_ = 0;
  // Counts every entry and never falls, unlike running_, so wait_entered() cannot miss a job that
  // has already left.
  int entered_ = 0;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& condition) { return lindevar::testing::eventually(condition, test::hang_limit); }

TEST(BlockingPool, GrowsToRunBlockingJobsSideBySide) {
  constexpr int jobs = 16;
  Gate gate;
  BlockingPool pool(64, 10s);
  auto opener = gate.opener();
  EXPECT_EQ(pool.thread_count(), 0u);
  for (int i = 0; i < jobs; ++i) pool.post([&] { gate.enter(); });
  // All of them are inside at once: each blocked job got its own thread.
  ASSERT_TRUE(gate.wait_entered(jobs));
  // The maximum of 64 is not reached, so demand alone sets the count: 16 held jobs, 16 threads.
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(jobs));
  gate.open();
}

TEST(BlockingPool, QueuesWorkBeyondTheMaximum) {
  Gate gate;
  std::atomic<int> finished{0};
  BlockingPool pool(2, 10s);
  auto opener = gate.opener();
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      gate.enter();
      ++finished;
    });
  }
  ASSERT_TRUE(gate.wait_entered(2));
  // An absence cannot be waited for, so a third job gets 20 ms to slip in before the count is
  // read.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate.entered(), 2) << "jobs past the maximum must wait in the queue";
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return finished == 5; }));
  // After opening, the other three jobs pass through without blocking, but still on at most two
  // threads.
  EXPECT_EQ(gate.peak(), 2);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsEndAfterTheIdleTimeout) {
  Gate gate;
  std::atomic<bool> ran{false};
  BlockingPool pool(8, 30ms);
  auto opener = gate.opener();
  for (int i = 0; i < 3; ++i) pool.post([&] { gate.enter(); });
  ASSERT_TRUE(gate.wait_entered(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  // And it grows again afterwards.
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BlockingPool, IdleThreadIsReusedInsteadOfMakingAnother) {
  std::atomic<int> ran{0};
  BlockingPool pool(8, 10s);
  for (int i = 1; i <= 20; ++i) {
    pool.post([&] { ++ran; });
    // Waiting for ran alone is not enough: it rises inside the job, before the worker is idle
    // again, and a post in that gap could start a second thread.
    ASSERT_TRUE(eventually([&] { return ran == i && pool.idle_count() == 1; }));
    ASSERT_EQ(pool.thread_count(), 1u);
  }
}

TEST(BlockingPool, DestructorFinishesPostedWorkAndJoins) {
  std::atomic<int> finished{0};
  {
    // Six jobs on two threads leave work queued when the block ends, so the destructor has to
    // drain the queue as well as join.
    BlockingPool pool(2, 10s);
    for (int i = 0; i < 6; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(5ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 6);
}

TEST(BlockingPool, ThrowingJobDoesNotEndThePool) {
  std::atomic<bool> ran{false};
  // With one thread at most, the second job can run only once the first has thrown.
  BlockingPool pool(1, 10s);
  pool.post([] { throw std::runtime_error("job failed"); });
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BlockingPool, RunReturnsTheResultOnTheCallersExecutor) {
  // One io thread, so "the caller's executor" is a thread we can name.
  struct IoThread {
    asio::io_context io;
    // Keeps run() from returning while no coroutine has been spawned yet.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Declared last because members are initialized in order: the thread uses io and must not
    // start before the guard exists.
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
      work.reset();
      io.stop();
      thread.join();
    }
  } io_thread;
  BlockingPool pool(4, 10s);
  const auto io_id = io_thread.thread.get_id();

  struct Seen {
    int value = 0;
    std::thread::id job_thread;
    std::thread::id resumed_on;
    bool void_job_ran = false;
    std::string error;
  };
  auto task = [](BlockingPool& p) -> asio::awaitable<Seen> {
    Seen seen;
    // seen lives in the coroutine frame, which stays alive while suspended, so the job can write
    // to it from a pool thread.
    seen.value = co_await p.run([&seen] {
      seen.job_thread = std::this_thread::get_id();
      return 42;
    });
    seen.resumed_on = std::this_thread::get_id();
    co_await p.run([&seen] { seen.void_job_ran = true; });
    try {
      // The exception crosses from the pool thread and is rethrown at this co_await.
      co_await p.run([]() -> int { throw std::runtime_error("from the pool"); });
    } catch (const std::runtime_error& e) {
      seen.error = e.what();
    }
    co_return seen;
  };
  auto future = asio::co_spawn(io_thread.io, task(pool), asio::use_future);
  ASSERT_EQ(future.wait_for(test::hang_limit), std::future_status::ready);
  const auto seen = future.get();

  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.job_thread, io_id);
  // A default id would mean that the job never recorded its thread.
  EXPECT_NE(seen.job_thread, std::thread::id());
  EXPECT_EQ(seen.resumed_on, io_id);
  EXPECT_TRUE(seen.void_job_ran);
  EXPECT_EQ(seen.error, "from the pool");
}

TEST(BlockingPool, ProcessWideInstanceIsUsable) {
  auto& pool = blocking_pool();
  EXPECT_EQ(&pool, &blocking_pool());
  EXPECT_EQ(pool.max_threads(), BlockingPool::default_max_threads);
  auto ran = std::make_shared<std::atomic<bool>>(false);  // the pool outlives this test
  pool.post([ran] { *ran = true; });
  EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

}  // namespace
}  // namespace lindevar::runtime
