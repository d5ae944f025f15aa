#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lindevar::runtime {

namespace asio = boost::asio;

// Starts `task` on `executor` without waiting for it. Whatever the task throws ends the task and
// nothing else: it never reaches the executor's threads or terminates the process.
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) noexcept;

}  // namespace lindevar::runtime
