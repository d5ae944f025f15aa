#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace lindevar::testing {

// Runs one coroutine to its end on a multi-threaded runtime and hands back its result, so a test
// reads like straight-line code while the code under test sees the real executor.
template <typename T>
T run_sync(lindevar::runtime::Runtime& runtime, boost::asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return future.get();
}

}  // namespace lindevar::testing
