#pragma once

// Shared machinery for the primitives that suspend a coroutine until some shared state changes.
//
// A waiting operation stores its type-erased completion handler in a WaiterList that lives in a
// state object shared through std::shared_ptr, so a cancellation handler or a late wake-up from
// another thread never touches freed memory. Handlers are always completed by posting them to
// their own executor, never inline under the state's lock.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lindevar::runtime::detail {

namespace asio = boost::asio;

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A suspended operation. The executor is kept in its concrete I/O form because the type-erased
// one a handler carries cannot promise never to run the handler inline.
struct Waiter {
  asio::any_io_executor executor;
  WaitHandler handler;

  Waiter() = default;
  Waiter(asio::any_io_executor ex, WaitHandler h) noexcept : executor(std::move(ex)), handler(std::move(h)) {}
  Waiter(Waiter&&) noexcept = default;
  // Boost 1.81's any_completion_handler move assignment wraps the source in a new handler
  // instead of moving it, recursing without end; swapping avoids it.
  Waiter& operator=(Waiter&& other) noexcept {
    executor = std::move(other.executor);
    WaitHandler taken(std::move(other.handler));
    handler.swap(taken);
    return *this;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(handler); }
};

template <class Handler>
Waiter make_waiter(Handler&& handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
  return Waiter{std::move(executor), WaitHandler(std::forward<Handler>(handler))};
}

// Posts the waiter's handler to its executor with `ec`. The handler's cancellation slot is cleared
// just before it runs, so our cancellation handler does not outlive the operation.
void complete_later(Waiter waiter, boost::system::error_code ec = {}) noexcept;

// FIFO list of suspended operations. Not synchronised: the owning state's mutex guards it.
class WaiterList {
 public:
  // Returns an id that stays unique for the life of the list, so a late cancellation of an
  // already completed operation can never remove a newer one.
  std::uint64_t add(Waiter waiter);
  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }
  // An empty waiter when there is nothing to take.
  Waiter take_front();
  Waiter take(std::uint64_t id);
  std::vector<Waiter> take_all();

 private:
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;  // ids grow, so map order is arrival order
};

// Base of every primitive's shared state.
struct WaitableState {
  mutable std::mutex mutex;
  WaiterList waiters;
};

// Completes every waiter with success (outside the lock that took them).
void wake(std::vector<Waiter> waiters) noexcept;

// Queues `waiter` on `state` and hooks up per-operation cancellation. Requires state->mutex held.
void enqueue_locked(const std::shared_ptr<WaitableState>& state, Waiter waiter);

// Suspends until woken through state->waiters. `ready` is called with state->mutex held right
// before queueing: when it returns true the operation completes at once instead (posted). Checking
// and queueing under one lock is what keeps a concurrent wake-up from being lost.
// Completes with operation_aborted when cancelled (terminal, partial or total) while queued.
template <class Ready, class Token>
auto async_wait(std::shared_ptr<WaitableState> state, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<WaitableState> state, Ready ready) {
        auto waiter = make_waiter(std::move(handler));
        {
          std::lock_guard lock(state->mutex);
          if (!ready()) {
            enqueue_locked(state, std::move(waiter));
            return;
          }
        }
        complete_later(std::move(waiter));
      },
      token, std::move(state), std::move(ready));
}

// Returns once `pred` (called with state->mutex held, free of side effects) holds. Wake-ups only
// mean "look again", so a spurious one costs a loop turn and nothing else.
template <class Pred>
asio::awaitable<void> wait_until(std::shared_ptr<WaitableState> state, Pred pred) {
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (pred()) co_return;
    }
    co_await async_wait(
        state, [&pred] { return pred(); }, asio::use_awaitable);
  }
}

}  // namespace lindevar::runtime::detail
