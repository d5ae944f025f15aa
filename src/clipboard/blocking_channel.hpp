#pragma once

// Unbounded multi-producer, single-consumer queue for plain threads that may block. Senders are
// copies of one another; the receiver sees the end of the stream once the last one is gone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lindevar::clipboard {

namespace detail {

template <class T>
struct BlockingChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class BlockingReceiver;

// A moved-from sender may only be assigned or destroyed.
template <class T>
class BlockingSender {
 public:
  BlockingSender(const BlockingSender& other) : state_(other.state_) { attach(); }
  BlockingSender(BlockingSender&& other) noexcept : state_(std::move(other.state_)) {}
  BlockingSender& operator=(BlockingSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BlockingSender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->changed.notify_all();
  }

  // Never blocks. False when the receiver is gone.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->changed.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> make_blocking_channel();

  explicit BlockingSender(std::shared_ptr<detail::BlockingChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::BlockingChannelState<T>> state_;
};

// The single consumer; dropping it discards queued values and makes later sends fail.
// A moved-from receiver may only be assigned or destroyed.
template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;
  ~BlockingReceiver() { release(); }

  // Blocks until a value arrives (the oldest is returned) or every sender is gone (nullopt).
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> make_blocking_channel();

  explicit BlockingReceiver(std::shared_ptr<detail::BlockingChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::BlockingChannelState<T>> state_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel() {
  auto state = std::make_shared<detail::BlockingChannelState<T>>();
  return {BlockingSender<T>(state), BlockingReceiver<T>(std::move(state))};
}

}  // namespace lindevar::clipboard
