#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace lindevar::runtime {

namespace asio = boost::asio;

// Suspends the calling coroutine. Cancellation throws boost::system::system_error(operation_aborted).
asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

}  // namespace lindevar::runtime
