#include "runtime/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace lindevar::runtime {

struct AsyncMutex::State : detail::WaitableState {
  bool locked = false;  // guarded by mutex; stays true while ownership passes between waiters

  // Requires mutex held.
  bool try_acquire_locked() noexcept {
    // A free mutex with queued waiters cannot happen (release hands over directly), but the
    // queue check keeps newcomers behind waiters even if it ever did.
    if (locked || !waiters.empty()) return false;
    locked = true;
    return true;
  }

  void release() noexcept {
    detail::Waiter next;
    {
      std::lock_guard lock(mutex);
      next = waiters.take_front();
      if (!next) locked = false;
    }
    if (next) detail::complete_later(std::move(next));
  }
};

void AsyncMutex::Guard::unlock() noexcept {
  if (auto state = std::exchange(state_, nullptr)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_acquire_locked()) return std::nullopt;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  // Success means ownership: either the lock was free when queueing, or a release handed it to us.
  co_await detail::async_wait(
      state, [raw = state.get()] { return raw->try_acquire_locked(); }, asio::use_awaitable);
  co_return Guard(std::move(state));
}

}  // namespace lindevar::runtime
