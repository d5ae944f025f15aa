#include "runtime/event_set.hpp"

#include <mutex>
#include <utility>

namespace lindevar::runtime {

namespace detail {

struct EventSetState : WaitableState {
  EventSet::Mask bits = 0;  // guarded by mutex
};

}  // namespace detail

EventSet::EventSet() : state_(std::make_shared<detail::EventSetState>()) {}

void EventSet::raise(unsigned bit) const noexcept {
  const auto mask = mask_of(bit);
  if (mask == 0) return;
  detail::Waiter woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->bits |= mask;
    woken = state_->waiters.take_front();
    // More than one waiter is not the intended use, but none of them may be left hanging.
    while (auto extra = state_->waiters.take_front()) detail::complete_later(std::move(extra));
  }
  if (woken) detail::complete_later(std::move(woken));
}

bool EventSet::take(unsigned bit) const noexcept {
  const auto mask = mask_of(bit);
  std::lock_guard lock(state_->mutex);
  const bool was_set = (state_->bits & mask) != 0;
  state_->bits &= ~mask;
  return was_set;
}

void EventSet::clear(unsigned bit) const noexcept { take(bit); }

EventSet::Mask EventSet::pending() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->bits;
}

asio::awaitable<EventSet::Mask> EventSet::wait() const {
  auto state = state_;
  std::shared_ptr<detail::WaitableState> waitable = state;
  auto any_set = [raw = state.get()] { return raw->bits != 0; };
  for (;;) {
    co_await detail::wait_until(waitable, any_set);
    Mask bits = 0;
    {
      std::lock_guard lock(state->mutex);
      bits = state->bits;
    }
    // Someone took the bits between the wake-up and here: a zero mask is never handed out.
    if (bits != 0) co_return bits;
  }
}

}  // namespace lindevar::runtime
