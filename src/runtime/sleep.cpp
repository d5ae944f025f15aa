/*
 * Waits on a steady_timer tied to the caller's own executor, so no thread blocks meanwhile.
 */
#include "runtime/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lindevar::runtime {

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // With a zero or negative duration this completes without delay.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lindevar::runtime
