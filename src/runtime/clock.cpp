#include "runtime/clock.hpp"

#include "runtime/detail/waiters.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace lindevar::runtime {

Clock::time_point SystemClock::now() const noexcept { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sleepers are keyed by (deadline, arrival), which is exactly the order they must be woken in.
struct ManualClock::State {
  using Key = std::pair<time_point, std::uint64_t>;

  explicit State(time_point start) : now(start) {}

  mutable std::mutex mutex;
  time_point now;
  std::uint64_t next_arrival = 0;
  std::map<Key, detail::Waiter> sleepers;
};

namespace {

using ManualState = ManualClock::State;

// Lives in the sleep's cancellation slot. Holds the state and the key, not the handler: a sleep
// that has already been woken is no longer in the map and the request is ignored.
class CancelSleep {
 public:
  CancelSleep(std::shared_ptr<ManualState> state, ManualState::Key key) : state_(std::move(state)), key_(key) {}

  void operator()(asio::cancellation_type_t type) {
    constexpr auto honoured =
        asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
    if ((type & honoured) == asio::cancellation_type::none) return;
    detail::Waiter waiter;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->sleepers.find(key_);
      if (it == state_->sleepers.end()) return;
      auto node = state_->sleepers.extract(it);
      waiter = std::move(node.mapped());
    }
    // Last use of *this: the posted completion clears the slot, which destroys this object.
    detail::complete_later(std::move(waiter), asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<ManualState> state_;
  ManualState::Key key_;
};

template <class Token>
auto async_sleep_until(std::shared_ptr<ManualState> state, Clock::time_point deadline, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<ManualState> state, Clock::time_point deadline) {
        auto waiter = detail::make_waiter(std::move(handler));
        {
          std::lock_guard lock(state->mutex);
          if (state->now < deadline) {
            auto slot = asio::get_associated_cancellation_slot(waiter.handler);
            const ManualState::Key key{deadline, state->next_arrival++};
            state->sleepers.emplace(key, std::move(waiter));
            // Under the lock, so advance() cannot complete the sleep (and clear its slot) before
            // the cancellation handler is in place.
            if (slot.is_connected()) slot.template emplace<CancelSleep>(state, key);
            return;
          }
        }
        detail::complete_later(std::move(waiter));
      },
      token, std::move(state), deadline);
}

}  // namespace

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>(start)) {}

ManualClock::~ManualClock() {
  std::map<State::Key, detail::Waiter> pending;
  {
    std::lock_guard lock(state_->mutex);
    pending.swap(state_->sleepers);
  }
  for (auto& [key, waiter] : pending) detail::complete_later(std::move(waiter), asio::error::operation_aborted);
}

Clock::time_point ManualClock::now() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  auto state = state_;
  co_await async_sleep_until(state, deadline, asio::use_awaitable);
}

void ManualClock::advance(duration step) noexcept {
  if (step < duration::zero()) return;
  std::map<State::Key, detail::Waiter> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += step;
    // Everything before (now, max) has its deadline at or before now.
    auto end = state_->sleepers.upper_bound(State::Key{state_->now, UINT64_MAX});
    while (state_->sleepers.begin() != end) due.insert(state_->sleepers.extract(state_->sleepers.begin()));
  }
  // Posted in key order, so deadline order; outside the lock like every other wake-up.
  for (auto& [key, waiter] : due) detail::complete_later(std::move(waiter));
}

std::size_t ManualClock::sleepers() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

}  // namespace lindevar::runtime
