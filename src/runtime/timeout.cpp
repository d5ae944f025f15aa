#include "runtime/timeout.hpp"

namespace lindevar::runtime {

namespace detail {

asio::awaitable<bool> race_timer(std::chrono::steady_clock::duration timeout, asio::awaitable<void> op) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;
  if (order[0] == 1 && !timer_error) co_return false;
  std::rethrow_exception(op_error);
}

}  // namespace detail

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration timeout, asio::awaitable<void> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_timer(timeout, std::move(op));
  co_return co_await detail::run_on_strand(std::move(strand), std::move(race));
}

}  // namespace lindevar::runtime
