#pragma once

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace lindevar::runtime::test {

// A hang is a failure, not a stuck test run.
inline constexpr auto hang_limit = std::chrono::seconds(20);

// Runs `task` on `executor` and waits for its result from the calling (non-runtime) thread.
template <class Executor, class T>
T run_on(const Executor& executor, asio::awaitable<T> task) {
  auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
  if (future.wait_for(hang_limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    throw std::runtime_error("task did not finish");
  }
  return future.get();
}

template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
  return run_on(runtime.executor(), std::move(task));
}

// Runs a single-threaded io_context until no handler is ready (suspended coroutines keep it from
// ever running out of work). Handlers run in posting order, which makes queueing order
// deterministic.
inline void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// A cancelled wait completes with operation_aborted, thrown into the awaiting coroutine.
inline void expect_operation_aborted(std::exception_ptr error) {
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "unexpected exception type";
  }
}

}  // namespace lindevar::runtime::test
