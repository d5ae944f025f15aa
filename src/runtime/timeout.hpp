#pragma once

// Bounds the time an operation may take. The operation runs as its own coroutine, racing a timer;
// whichever finishes first cancels the other (per-operation cancellation), and both have finished
// before with_timeout returns.
//
// The race runs on a private strand. Boost 1.81's parallel group keeps touching its operations
// (emitting cancellation) after launching them, and completes on whichever thread finishes last;
// on a multi-threaded io_context that lets the group's owner be destroyed under the launcher.
// The strand serialises launch, completions and cancellation. The caller resumes on its own
// executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace lindevar::runtime {

namespace asio = boost::asio;

namespace detail {

// co_spawn needs a default-constructible result; optional gives one for any T.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs on the strand.
template <class T>
asio::awaitable<std::optional<T>> race_timer(std::chrono::steady_clock::duration timeout, asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, op_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, as_optional(std::move(op)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return std::move(value);
  const bool timed_out = order[0] == 1 && !timer_error;
  if (timed_out) co_return std::nullopt;
  std::rethrow_exception(op_error);
}

asio::awaitable<bool> race_timer(std::chrono::steady_clock::duration timeout, asio::awaitable<void> op);

// Runs `race` on `strand` and waits for it. A cancellation of the caller reaches the race through
// a signal that the forwarding keeps alive and emits on the strand: Boost 1.81's co_spawn would
// otherwise post the emit to the strand with a pointer into its own handler, which is gone if the
// race finishes first (a use-after-free when the caller is cancelled from another executor).
template <class T>
asio::awaitable<T> run_on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> race) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([strand, signal](asio::cancellation_type_t type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  struct ClearOnExit {
    asio::cancellation_slot slot;
    ~ClearOnExit() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{outer};
  co_return co_await asio::co_spawn(strand, std::move(race),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace detail

// The op's value, or nullopt when the time ran out first and the op was cancelled. A value the op
// produced is never dropped: if it finishes with one despite losing the race, that value is
// returned. An exception from the op propagates unless the time had already run out.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration timeout,
                                                                            asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_timer(timeout, std::move(op));
  co_return co_await detail::run_on_strand(std::move(strand), std::move(race));
}

// True when the op finished in time, false when the time ran out first and the op was cancelled.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration timeout, asio::awaitable<void> op);

}  // namespace lindevar::runtime
