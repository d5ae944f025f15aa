#include "runtime/spawn.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace lindevar::runtime {

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) noexcept {
  try {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr) noexcept {});
  } catch (...) {
    // Could not even start it (out of memory): the task is dropped.
  }
}

}  // namespace lindevar::runtime
