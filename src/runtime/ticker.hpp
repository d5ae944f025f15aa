#pragma once

// Fixed-rate ticker: tick k falls due at start + k·period and raises a bit of an EventSet.
// Ticks that fell due while the owner was busy are not skipped and do not shift the schedule:
// they wait as a count that the owner takes one per turn.
//
// The schedule runs as a detached coroutine that shares only the ticker's state, so it may end
// after the Ticker object; stop() (and the destructor) cancel its sleep and it ends soon after
// on its own executor.

#include "runtime/clock.hpp"
#include "runtime/event_set.hpp"
#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace lindevar::runtime {

namespace asio = boost::asio;

namespace detail {
struct TickerState;
}  // namespace detail

class Ticker {
 public:
  using time_point = Clock::time_point;
  using duration = Clock::duration;

  // `bit` of `events` is the ticker's own: take_tick() keeps it set exactly while a tick is due.
  Ticker(std::shared_ptr<Clock> clock, EventSet events, unsigned bit, duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();  // stops

  // (Re)starts the schedule at the clock's now and runs it on `executor`. With `first_at_once`
  // tick 0 (at the start itself) is due at once, otherwise the first is due one period later.
  // Restarting forgets ticks not yet taken. Fails for a missing clock, a period that is not
  // positive or a bit out of range.
  Result<void> start(const asio::any_io_executor& executor, bool first_at_once = false);
  // No tick falls due any more; ticks already due can still be taken. Thread-safe, idempotent.
  void stop() noexcept;
  bool running() const noexcept;

  // Takes the oldest due tick: true when there was one. Sets the bit while more remain due and
  // clears it when none does, so the owner need not touch the bit itself.
  bool take_tick() noexcept;
  // Ticks due and not yet taken.
  std::uint64_t due_ticks() const noexcept;
  // Scheduled instant of the tick take_tick() last took (not when it was delivered); nullopt
  // before the first one since the start.
  std::optional<time_point> last_tick_at() const noexcept;
  // Scheduled instant of the next tick take_tick() will hand out (in the past while ticks are due).
  time_point next_tick_at() const noexcept;
  time_point started_at() const noexcept;
  duration period() const noexcept;

 private:
  std::shared_ptr<detail::TickerState> state_;
};

}  // namespace lindevar::runtime
