#pragma once

// Bounds the time an operation may take: the operation races a sleep (first_of.hpp's race), and
// whichever finishes first cancels the other; both have finished before with_timeout returns. The
// caller resumes on its own executor.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>

#include "runtime/first_of.hpp"
#include "runtime/sleep.hpp"

namespace lindevar::runtime {

namespace detail {

struct Elapsed {};

asio::awaitable<Elapsed> elapse(std::chrono::steady_clock::duration timeout);

}  // namespace detail

// The op's value, or nullopt when the time ran out first and the op was cancelled. A value the op
// produced is never dropped: if it finishes with one despite losing the race, that value is
// returned. An exception from the op propagates unless the time had already run out.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration timeout,
                                                                            asio::awaitable<T> op) {
  auto race = co_await detail::race(std::move(op), detail::elapse(timeout));
  if (race->value_a) co_return std::move(race->value_a);
  const bool timed_out = race->winner == 1 && !race->error[1];
  if (timed_out) co_return std::nullopt;
  std::rethrow_exception(race->error[0]);
}

// True when the op finished in time, false when the time ran out first and the op was cancelled.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration timeout, asio::awaitable<void> op);

}  // namespace lindevar::runtime
