#pragma once

// The runtime's notion of time behind an interface, so that schedules can be tested by moving
// time by hand instead of waiting for it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace lindevar::runtime {

namespace asio = boost::asio;

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual time_point now() const noexcept = 0;
  // Returns once now() has reached `deadline`; when it already has, the completion is still
  // posted to the caller's executor. Cancellation (terminal, partial or total) throws
  // boost::system::system_error(operation_aborted).
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// Real monotonic time: steady_clock and asio timers.
class SystemClock final : public Clock {
 public:
  time_point now() const noexcept override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
};

// Time that moves only through advance(). Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{});
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  // Sleeps still pending complete with operation_aborted: nothing could ever wake them.
  ~ManualClock() override;

  time_point now() const noexcept override;
  asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward (a negative step is ignored) and completes every sleep whose deadline has
  // come, earliest deadline first, ties in the order the sleeps began. The completions are posted;
  // on a one-thread executor they therefore resume in that order.
  void advance(duration step) noexcept;
  // Sleeps not yet completed.
  std::size_t sleepers() const noexcept;

  struct State;  // opaque; named here only for the implementation's helpers

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lindevar::runtime
