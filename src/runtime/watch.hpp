#pragma once

// Watch channel: one current value with a version. Receivers learn that the value changed, not
// every value it passed through, so a burst of sends is seen as one change with the latest value.

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lindevar::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct WatchState : WaitableState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// Copies share the channel; it closes when the last sender is gone. Thread-safe: any thread may
// send, including threads that run no executor. A moved-from sender may only be assigned or
// destroyed.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) { attach(); }
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { detach(); }

  void send(T value) const {
    send_modify([&value](T& current) { current = std::move(value); });
  }

  // True when `receiver` receives from this sender's channel.
  bool feeds(const WatchReceiver<T>& receiver) const { return state_ && state_ == receiver.state_; }

  // Changes the value in place under the channel's lock; `modify` must not touch the channel.
  template <class F>
  void send_modify(F&& modify) const {
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      std::forward<F>(modify)(state_->value);
      ++state_->version;
      woken = state_->waiters.take_all();
    }
    detail::wake(std::move(woken));
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has already seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void detach() noexcept {
    if (!state_) return;
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      // The last sender closes the channel: waiting receivers must learn it.
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    detail::wake(std::move(woken));
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copies start with the same "seen" version as their source. One receiver object must not be
// used by two coroutines at once; use copies for that. A moved-from receiver may only be assigned
// or destroyed.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The current value; does not count as having seen it.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // True (and marked seen) once a version newer than the seen one exists, at once if it already
  // does. False once every sender is gone and nothing unseen remains. Cancellation while waiting
  // throws boost::system::system_error(operation_aborted).
  asio::awaitable<bool> changed() {
    auto state = state_;
    co_await detail::wait_until(state,
                                [this, raw = state.get()] { return raw->version != seen_ || raw->senders == 0; });
    bool fresh = false;
    {
      std::lock_guard lock(state->mutex);
      fresh = state->version != seen_;
      seen_ = state->version;
    }
    co_return fresh;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    ++state_->receivers;
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;  // read and written under state_->mutex
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace lindevar::runtime
