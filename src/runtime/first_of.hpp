#pragma once

// The one race of the runtime: two operations run until the first finishes, the other is then
// cancelled, and both have finished before the race returns. `first_of` gives the winner;
// `with_timeout` (timeout.hpp) races an operation against a sleep on the same machinery. The two
// are started in an order chosen at random, so when both are ready at once either may win.
//
// Not built on Asio's parallel group: in Boost 1.81 it can emit a cancellation before the other
// operation has begun to wait, and the operation then never hears of it, and it completes on
// whichever thread finishes last. Here both operations and every cancellation run on one private
// strand, and an operation checks a flag right before it starts, in the same strand turn in which
// it begins to wait.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/event_set.hpp"

namespace lindevar::runtime {

namespace detail {

inline bool coin_toss() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

template <class A, class B>
struct Race {
  explicit Race(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  std::optional<A> value_a;
  std::optional<B> value_b;
  std::exception_ptr error[2];
  int winner = -1;
  bool cancelled[2] = {false, false};
  bool started[2] = {false, false};
  int finished = 0;
  asio::cancellation_signal cancel[2];
  EventSet done;

  // On the strand.
  void cancel_side(int side, asio::cancellation_type_t type) {
    cancelled[side] = true;
    if (started[side]) cancel[side].emit(type);
  }
};

// A coroutine that has not started yet is cancelled through the flag alone: a signal emitted
// before co_spawn has started it does not reach it. The flag and the emit change on the strand in
// one turn, and the check and the operation's first wait happen in one turn too, so no
// cancellation falls between them.
template <std::size_t I, class T, class A, class B>
asio::awaitable<void> run_side(std::shared_ptr<Race<A, B>> race, asio::awaitable<T> op) {
  if (race->cancelled[I]) throw boost::system::system_error(asio::error::operation_aborted);
  race->started[I] = true;
  T value = co_await std::move(op);
  if constexpr (I == 0) {
    race->value_a.emplace(std::move(value));
  } else {
    race->value_b.emplace(std::move(value));
  }
}

template <std::size_t I, class A, class B>
void finish(const std::shared_ptr<Race<A, B>>& race, std::exception_ptr failure) {
  asio::post(race->strand, [race, failure] {
    race->error[I] = failure;
    if (race->winner < 0) {
      race->winner = static_cast<int>(I);
      race->cancel_side(1 - I, asio::cancellation_type::all);
    }
    if (++race->finished == 2) race->done.raise(0);
  });
}

template <std::size_t I, class T, class A, class B>
void launch(const std::shared_ptr<Race<A, B>>& race, asio::awaitable<T> op) {
  asio::co_spawn(race->strand, run_side<I>(race, std::move(op)),
                 asio::bind_cancellation_slot(race->cancel[I].slot(),
                                              [race](std::exception_ptr failure) { finish<I>(race, failure); }));
}

// Runs both operations and returns once both have finished. A cancellation of the caller cancels
// both (on the strand, like every other cancellation) and is still waited out, so nothing of the
// race outlives the call.
template <class A, class B>
asio::awaitable<std::shared_ptr<Race<A, B>>> race(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<Race<A, B>>(asio::make_strand(executor));
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto outer = cancellation.slot();
  if (outer.is_connected()) {
    outer.assign([state](asio::cancellation_type_t type) {
      asio::dispatch(state->strand, [state, type] {
        state->cancel_side(0, type);
        state->cancel_side(1, type);
      });
    });
  }
  struct ClearOnExit {
    asio::cancellation_slot slot;
    ~ClearOnExit() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{outer};
  // The caller is not on the new strand, so neither operation starts before both are launched.
  if (coin_toss()) {
    launch<0>(state, std::move(a));
    launch<1>(state, std::move(b));
  } else {
    launch<1>(state, std::move(b));
    launch<0>(state, std::move(a));
  }
  // The wait for both ends carries no cancellation of its own: the caller's reaches the two
  // operations through the handler above, and the race is over only when both are.
  co_await asio::co_spawn(executor, state->done.wait(),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return state;
}

}  // namespace detail

// The winner's value (index 0 for `a`, 1 for `b`); the winner's exception propagates.
template <class A, class B>
requires(!std::is_void_v<A> && !std::is_void_v<B>) asio::awaitable<std::variant<A, B>> first_of(asio::awaitable<A> a,
                                                                                                asio::awaitable<B> b) {
  auto race = co_await detail::race(std::move(a), std::move(b));
  if (auto error = race->error[race->winner]) std::rethrow_exception(error);
  if (race->winner == 0) co_return std::variant<A, B>(std::in_place_index<0>, std::move(*race->value_a));
  co_return std::variant<A, B>(std::in_place_index<1>, std::move(*race->value_b));
}

}  // namespace lindevar::runtime
