#pragma once

// Unbounded multi-producer, single-consumer queue between threads and coroutines.

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lindevar::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct ChannelState : WaitableState {
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // no more sends accepted; queued values can still be received
};

}  // namespace detail

template <class T>
class ChannelReceiver;

// Copies share the channel; the receiver sees the end of the stream when the last one is gone.
// A moved-from sender may only be assigned or destroyed.
template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() {
    if (!state_) return;
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    detail::wake(std::move(woken));
  }

  // Never blocks; callable from any thread. False when the receiver is gone or closed the channel.
  bool send(T value) const {
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->closed) return false;
      state_->queue.push_back(std::move(value));
      woken = state_->waiters.take_all();
    }
    detail::wake(std::move(woken));
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->closed;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_unbounded_channel();

  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The single consumer. Dropping it discards queued values and makes later sends fail.
// A moved-from receiver may only be assigned or destroyed.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { release(); }

  // The oldest value; nullopt once the queue is empty and no value can arrive any more (all
  // senders gone, or closed). Cancellation while waiting throws
  // boost::system::system_error(operation_aborted) and leaves every value in the queue.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      co_await detail::wait_until(state, [raw = state.get()] {
        return !raw->queue.empty() || raw->senders == 0 || raw->closed || !raw->receiver_alive;
      });
      std::optional<T> value;
      bool finished = false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          value.emplace(std::move(state->queue.front()));
          state->queue.pop_front();
        } else {
          finished = state->senders == 0 || state->closed || !state->receiver_alive;
        }
      }
      if (value || finished) co_return value;
      // Another recv() on this receiver took the value first: wait again.
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      woken = state_->waiters.take_all();
    }
    detail::wake(std::move(woken));
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_unbounded_channel();

  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      woken = state_->waiters.take_all();
    }
    detail::wake(std::move(woken));
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(std::move(state))};
}

}  // namespace lindevar::runtime
