#pragma once

// FIFO-fair mutex for coroutines. Releasing hands ownership straight to the oldest waiter, so a
// newcomer (or the releaser itself) can never barge ahead of the queue.

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace lindevar::runtime {

namespace asio = boost::asio;

class AsyncMutex {
  struct State;

 public:
  // Move-only ownership of the mutex. Releasing is idempotent: unlock() on a released or
  // moved-from guard does nothing, and neither does its destructor.
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() = default;

  // Waits in FIFO order. Cancellation while waiting (terminal, partial or total) removes the
  // waiter and throws boost::system::system_error(operation_aborted); it never owns the lock.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

// A value that is only reachable while its mutex is held.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard() noexcept = default;
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    T& get() const noexcept { return *value_; }
    bool owns_lock() const noexcept { return lock_.owns_lock(); }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Ends access early; the value must not be touched through this guard afterwards.
    void unlock() noexcept {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Guarded;
    Guard(AsyncMutex::Guard lock, T& value) noexcept : lock_(std::move(lock)), value_(&value) {}
    AsyncMutex::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), value_); }
  std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace lindevar::runtime
