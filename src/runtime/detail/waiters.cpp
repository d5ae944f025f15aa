#include "runtime/detail/waiters.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace lindevar::runtime::detail {

namespace {

// Lives in the operation's cancellation slot. It holds the state, not the handler: when the
// operation has already been completed the id is gone and the request is ignored.
class CancelWaiter {
 public:
  CancelWaiter(std::shared_ptr<WaitableState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  void operator()(asio::cancellation_type_t type) {
    constexpr auto honoured =
        asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
    if ((type & honoured) == asio::cancellation_type::none) return;
    Waiter waiter;
    {
      std::lock_guard lock(state_->mutex);
      waiter = state_->waiters.take(id_);
    }
    // Last use of *this: the posted completion clears the slot, which destroys this object.
    if (waiter) complete_later(std::move(waiter), asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<WaitableState> state_;
  std::uint64_t id_;
};

}  // namespace

void complete_later(Waiter waiter, boost::system::error_code ec) noexcept {
  try {
    asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
  } catch (...) {
    // Only allocation can fail here; the handler is then destroyed, which unwinds its
    // coroutine through its executor.
  }
}

std::uint64_t WaiterList::add(Waiter waiter) {
  const auto id = next_id_++;
  waiters_.emplace(id, std::move(waiter));
  return id;
}

Waiter WaiterList::take_front() {
  if (waiters_.empty()) return {};
  auto node = waiters_.extract(waiters_.begin());
  return std::move(node.mapped());
}

Waiter WaiterList::take(std::uint64_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return {};
  auto node = waiters_.extract(it);
  return std::move(node.mapped());
}

std::vector<Waiter> WaiterList::take_all() {
  std::vector<Waiter> all;
  all.reserve(waiters_.size());
  for (auto& [id, waiter] : waiters_) all.push_back(std::move(waiter));
  waiters_.clear();
  return all;
}

void wake(std::vector<Waiter> waiters) noexcept {
  for (auto& waiter : waiters) complete_later(std::move(waiter));
}

void enqueue_locked(const std::shared_ptr<WaitableState>& state, Waiter waiter) {
  auto slot = asio::get_associated_cancellation_slot(waiter.handler);
  const auto id = state->waiters.add(std::move(waiter));
  // Installed under the state's lock, so no wake-up can complete (and clear the slot of) the
  // operation before the cancellation handler is in place.
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, id);
}

}  // namespace lindevar::runtime::detail
