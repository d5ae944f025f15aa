/*
 * Provides the sleeping side of the timeout race, and gives an operation without a result an empty
 * value so that the template can race it too.
 */
#include "runtime/timeout.hpp"

namespace lindevar::runtime {

namespace detail {

asio::awaitable<Elapsed> elapse(std::chrono::steady_clock::duration timeout) {
  co_await sleep(timeout);
  co_return Elapsed{};
}

namespace {

struct Done {};

asio::awaitable<Done> as_value(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return Done{};
}

}  // namespace

}  // namespace detail

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration timeout, asio::awaitable<void> op) {
  auto finished = co_await with_timeout(timeout, detail::as_value(std::move(op)));
  // An exception from `op` has already left through the co_await above.
  co_return finished.has_value();
}

}  // namespace lindevar::runtime
