#include "runtime/ticker.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <mutex>
#include <utility>

namespace lindevar::runtime {

namespace detail {

// One started schedule. Its coroutine runs on the strand, where the signal is also emitted:
// asio's cancellation slots are not thread-safe, and stop() may come from any thread.
struct TickerRun {
  explicit TickerRun(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

struct TickerState {
  TickerState(std::shared_ptr<Clock> c, EventSet e, unsigned b, Clock::duration p)
      : clock(std::move(c)), events(std::move(e)), bit(b), period(p) {}

  const std::shared_ptr<Clock> clock;
  const EventSet events;
  const unsigned bit;
  const Clock::duration period;

  mutable std::mutex mutex;
  // Ticks are numbered from the start: tick k is scheduled at start + k·period. Those in
  // [next_index, due_end) are due and not yet taken.
  Clock::time_point start{};
  std::uint64_t next_index = 1;
  std::uint64_t due_end = 1;
  std::optional<Clock::time_point> last_taken;
  std::shared_ptr<TickerRun> run;  // the current schedule; none once stopped

  Clock::time_point scheduled(std::uint64_t index) const noexcept {
    return start + period * static_cast<Clock::duration::rep>(index);
  }

  // Requires mutex held. Done under it so that the bit always ends up matching the count, however
  // a take and a new tick interleave.
  void sync_bit_locked() const noexcept {
    if (next_index < due_end) {
      events.raise(bit);
    } else {
      events.clear(bit);
    }
  }
};

namespace {

void cancel(std::shared_ptr<TickerRun> run) noexcept {
  try {
    auto strand = run->strand;
    asio::post(strand, [run = std::move(run)] { run->signal.emit(asio::cancellation_type::terminal); });
  } catch (...) {
    // Could not post (out of memory): the coroutine still ends at its next wake-up, when it finds
    // that its run is no longer the current one.
  }
}

asio::awaitable<void> tick_loop(std::shared_ptr<TickerState> state, std::shared_ptr<TickerRun> run) {
  Clock& clock = *state->clock;
  for (;;) {
    Clock::time_point deadline;
    {
      std::lock_guard lock(state->mutex);
      if (state->run != run) co_return;
      deadline = state->scheduled(state->due_end);
    }
    // Cancellation throws out of here and ends the coroutine.
    co_await clock.sleep_until(deadline);
    std::lock_guard lock(state->mutex);
    if (state->run != run) co_return;
    // Counting from the clock rather than one per wake-up catches up on every tick a late
    // wake-up missed, and keeps the schedule anchored at the start.
    const auto now = clock.now();
    if (now >= state->start) {
      const auto reached = static_cast<std::uint64_t>((now - state->start) / state->period) + 1;
      if (reached > state->due_end) state->due_end = reached;
    }
    state->sync_bit_locked();
  }
}

}  // namespace

}  // namespace detail

Ticker::Ticker(std::shared_ptr<Clock> clock, EventSet events, unsigned bit, duration period)
    : state_(std::make_shared<detail::TickerState>(std::move(clock), std::move(events), bit, period)) {}

Ticker::~Ticker() { stop(); }

Result<void> Ticker::start(const asio::any_io_executor& executor, bool first_at_once) {
  if (!state_->clock) return fail("INVALID_ARGUMENT: ticker without a clock");
  if (state_->period <= duration::zero()) return fail("INVALID_ARGUMENT: ticker period must be positive");
  if (state_->bit >= EventSet::max_bits) return fail("INVALID_ARGUMENT: ticker bit out of range");
  std::shared_ptr<detail::TickerRun> run;
  try {
    run = std::make_shared<detail::TickerRun>(executor);
  } catch (...) {
    return fail("OUT_OF_MEMORY: ticker not started");
  }
  std::shared_ptr<detail::TickerRun> previous;
  {
    std::lock_guard lock(state_->mutex);
    previous = std::exchange(state_->run, run);
    state_->start = state_->clock->now();
    state_->next_index = first_at_once ? 0 : 1;
    state_->due_end = 1;
    state_->last_taken.reset();
    state_->sync_bit_locked();
  }
  if (previous) detail::cancel(std::move(previous));
  // Outside the lock: on the strand's own thread the coroutine may start running right here.
  try {
    auto strand = run->strand;
    auto slot = run->signal.slot();
    asio::co_spawn(strand, detail::tick_loop(state_, run),
                   asio::bind_cancellation_slot(slot, [](std::exception_ptr) noexcept {}));
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    if (state_->run == run) state_->run.reset();
    return fail("OUT_OF_MEMORY: ticker not started");
  }
  return {};
}

void Ticker::stop() noexcept {
  std::shared_ptr<detail::TickerRun> run;
  {
    std::lock_guard lock(state_->mutex);
    run = std::move(state_->run);
    state_->run.reset();
  }
  if (run) detail::cancel(std::move(run));
}

bool Ticker::running() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->run != nullptr;
}

bool Ticker::take_tick() noexcept {
  std::lock_guard lock(state_->mutex);
  const bool had_one = state_->next_index < state_->due_end;
  if (had_one) state_->last_taken = state_->scheduled(state_->next_index++);
  state_->sync_bit_locked();
  return had_one;
}

std::uint64_t Ticker::due_ticks() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->due_end - state_->next_index;
}

std::optional<Ticker::time_point> Ticker::last_tick_at() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->last_taken;
}

Ticker::time_point Ticker::next_tick_at() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->scheduled(state_->next_index);
}

Ticker::time_point Ticker::started_at() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->start;
}

Ticker::duration Ticker::period() const noexcept { return state_->period; }

}  // namespace lindevar::runtime
