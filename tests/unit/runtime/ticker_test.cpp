/*
 * Checks ManualClock first and then the Ticker built on a clock. With a ManualClock no real time
 * passes: a test advances the clock, then drains the io_context so that woken coroutines run, and
 * only then looks at the result. The Ticker counts due ticks and raises a bit in an EventSet; the
 * Owner loop waits on that set and takes one tick per turn. The ManualTicker fixture owns all of
 * these and shuts them down in a fixed order. A final test repeats the schedule check in real time
 * on a SystemClock.
 */
#include "runtime/clock.hpp"
#include "runtime/event_set.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ticker.hpp"
#include "unit/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using test::drain;
using time_point = Clock::time_point;

// Lies well after the epoch, so instants before the start, such as t0 - 1s, are still positive.
constexpr time_point t0 = time_point{} + 1000s;

// ---- ManualClock ----

TEST(ManualClock, WakesSleepersInDeadlineOrderOnlyOnceTheirTimeHasCome) {
  asio::io_context io;
  ManualClock clock(t0);
  std::vector<int> woken;
  // The coroutines reach their captures through this closure object, so it has to outlive them
  // all.
  auto sleeper = [&](time_point deadline, int id) -> asio::awaitable<void> {
    co_await clock.sleep_until(deadline);
    woken.push_back(id);
    EXPECT_GE(clock.now(), deadline);
  };
  // Started out of order; 2 and 4 share a deadline and keep their start order.
  for (auto [offset, id] : {std::pair{30ms, 3}, std::pair{10ms, 1}, std::pair{20ms, 2}, std::pair{20ms, 4}}) {
    asio::co_spawn(io, sleeper(t0 + offset, id), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  asio::co_spawn(io, sleeper(t0 - 1s, 0), [](std::exception_ptr e) { EXPECT_FALSE(e); });  // already due
  drain(io);
  EXPECT_EQ(woken, std::vector<int>{0});
  // The sleeper whose deadline had passed is not among them; the four future ones are.
  EXPECT_EQ(clock.sleepers(), 4u);

  clock.advance(9ms);
  drain(io);
  EXPECT_EQ(woken, std::vector<int>{0});
  clock.advance(-5ms);  // time never goes back
  EXPECT_EQ(clock.now(), t0 + 9ms);

  // 9 ms + 16 ms = 25 ms, which passes the deadlines at 10 and 20 ms but not the one at 30 ms.
  clock.advance(16ms);  // one step past two deadlines
  drain(io);
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2, 4}));
  clock.advance(5ms);  // exactly at the deadline counts
  drain(io);
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2, 4, 3}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, CancelledAndOrphanedSleepsCompleteWithOperationAborted) {
  asio::io_context io;
  std::exception_ptr cancelled_error, orphaned_error;
  bool cancelled_done = false, orphaned_done = false;
  asio::cancellation_signal cancel;
  {
    // The inner block destroys the clock while one sleep is still pending, which is the orphaned
    // case.
    ManualClock clock(t0);
    asio::co_spawn(io, clock.sleep_until(t0 + 1s), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     cancelled_done = true;
                     cancelled_error = e;
                   }));
    asio::co_spawn(io, clock.sleep_until(t0 + 1s), [&](std::exception_ptr e) {
      orphaned_done = true;
      orphaned_error = e;
    });
    drain(io);
    ASSERT_EQ(clock.sleepers(), 2u);
    // Only the first sleep is bound to this signal, so the second must stay registered.
    cancel.emit(asio::cancellation_type::terminal);
    drain(io);
    ASSERT_TRUE(cancelled_done);
    test::expect_operation_aborted(cancelled_error);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(clock.now(), t0) << "cancelling does not move time";
  }
  // The orphaned completion runs as a handler on the io_context, after the clock itself is gone.
  drain(io);
  ASSERT_TRUE(orphaned_done) << "a sleep on a destroyed clock must not hang";
  test::expect_operation_aborted(orphaned_error);
}

// ---- Ticker ----

constexpr unsigned tick_bit = 6;
constexpr unsigned other_bit = 2;

// The owner's loop as the runtime runs it: one event per turn, ticks last.
struct Owner {
  EventSet events;
  std::vector<time_point> ticks;  // scheduled instants of the ticks handled, one per turn
  int turns = 0;

  // Has no normal exit: the loop ends only by an exception, which is how cancelling the wait stops
  // it.
  asio::awaitable<void> run(Ticker& ticker) {
    for (;;) {
      const auto mask = co_await events.wait();
      ++turns;
      // The tick bit is left set here, so the next wait returns at once and no tick is lost.
      if (events.take(other_bit)) continue;  // a higher-priority source takes the whole turn
      if (mask & EventSet::mask_of(tick_bit)) {
        // The bit is not taken directly, because one bit may stand for several due ticks.
        // take_tick() uses up one and leaves the bit set while more remain.
        if (!ticker.take_tick()) throw std::logic_error("tick bit set with no tick due");
        ticks.push_back(*ticker.last_tick_at());
      }
    }
  }
};

struct ManualTicker : ::testing::Test {
  static constexpr Clock::duration period = 1s;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(t0);
  Owner owner;
  asio::cancellation_signal owner_stop;
  bool owner_spawned = false;
  bool owner_ended = false;
  std::exception_ptr owner_error;
  std::unique_ptr<Ticker> ticker_;  // outlives TearDown, so the owner's loop never sees it gone

  Ticker& make_ticker() {
    ticker_ = std::make_unique<Ticker>(clock, owner.events, tick_bit, period);
    return *ticker_;
  }

  void spawn_owner(Ticker& ticker) {
    owner_spawned = true;
    asio::co_spawn(io, owner.run(ticker), asio::bind_cancellation_slot(owner_stop.slot(), [this](std::exception_ptr e) {
                     owner_ended = true;
                     owner_error = e;
                   }));
  }
  // The owner's loop holds a reference to the ticker, so it has to be cancelled and finished
  // before the ticker is destroyed.
  void TearDown() override {
    if (owner_spawned) {
      drain(io);
      // The loop should still be waiting at this point; having ended already would mean that it
      // threw on its own.
      EXPECT_FALSE(owner_ended) << "the owner's loop failed early";
      owner_stop.emit(asio::cancellation_type::terminal);
      drain(io);
      EXPECT_TRUE(owner_ended);
      test::expect_operation_aborted(owner_error);
    }
    // The ticker's task ends only once the io_context has run the cancellation that stop() posts.
    ticker_.reset();
    drain(io);
  }
  // Turns period numbers into instants: at({1, 3}) gives t0 + 1s and t0 + 3s.
  std::vector<time_point> at(std::initializer_list<int> periods) const {
    std::vector<time_point> out;
    for (int k : periods) out.push_back(t0 + k * period);
    return out;
  }
};

TEST_F(ManualTicker, MissedTicksComeOnePerTurnWithoutShiftingTheSchedule) {
  Ticker& ticker = make_ticker();
  ASSERT_TRUE(ticker.start(io.get_executor()).has_value());
  spawn_owner(ticker);
  drain(io);
  EXPECT_TRUE(owner.ticks.empty()) << "the first tick is one period after the start";
  EXPECT_EQ(ticker.next_tick_at(), t0 + period);

  // At 3.5 periods the ticks for 1, 2 and 3 are all overdue, and the fourth is half a period away.
  clock->advance(3 * period + period / 2);
  drain(io);
  EXPECT_EQ(owner.ticks, at({1, 2, 3}));
  EXPECT_EQ(owner.turns, 3) << "one tick per turn";
  EXPECT_EQ(ticker.due_ticks(), 0u);
  EXPECT_EQ(owner.events.pending(), 0u) << "the bit is cleared once no tick is due";
  EXPECT_EQ(ticker.next_tick_at(), t0 + 4 * period) << "not 3.5 + 1 periods: the schedule is not shifted";

  // Moves from 3.5 periods to one nanosecond before the fourth, so the next single nanosecond must
  // release it.
  clock->advance(period / 2 - 1ns);
  drain(io);
  EXPECT_EQ(owner.ticks.size(), 3u) << "no tick before its time";
  clock->advance(1ns);
  drain(io);
  EXPECT_EQ(owner.ticks, at({1, 2, 3, 4}));
}

TEST_F(ManualTicker, TicksWaitWhileTheOwnerIsBusyWithOtherEvents) {
  Ticker& ticker = make_ticker();
  ASSERT_TRUE(ticker.start(io.get_executor()).has_value());
  drain(io);
  // Owner not running yet: ticks pile up as a count, not as one bit.
  clock->advance(2 * period);
  drain(io);
  EXPECT_EQ(ticker.due_ticks(), 2u);
  EXPECT_EQ(owner.events.pending(), EventSet::mask_of(tick_bit));

  owner.events.raise(other_bit);
  spawn_owner(ticker);
  drain(io);
  EXPECT_EQ(owner.ticks, at({1, 2}));
  // One turn goes to the other bit and two go to the ticks.
  EXPECT_EQ(owner.turns, 3);
  // With nothing due this returns false, and the last tick stays at the second period.
  EXPECT_FALSE(ticker.take_tick());
  EXPECT_EQ(ticker.last_tick_at(), std::optional<time_point>(t0 + 2 * period));
}

TEST_F(ManualTicker, FirstTickAtOnceWhenAsked) {
  Ticker& ticker = make_ticker();
  ASSERT_TRUE(ticker.start(io.get_executor(), true).has_value());
  // Checked before any drain, so start() itself must have raised the bit.
  EXPECT_EQ(owner.events.pending(), EventSet::mask_of(tick_bit)) << "due as soon as start returns";
  spawn_owner(ticker);
  drain(io);
  EXPECT_EQ(owner.ticks, at({0}));
  clock->advance(period);
  drain(io);
  EXPECT_EQ(owner.ticks, at({0, 1}));
}

TEST_F(ManualTicker, StopEndsTheScheduleAndTheDetachedTask) {
  // Expires only when the last owner lets go of the clock, which reveals a task that outlives its
  // ticker.
  std::weak_ptr<ManualClock> held = clock;
  {
    // A local ticker is used instead of the fixture's so that the end of the block destroys it.
    Ticker ticker(clock, owner.events, tick_bit, period);
    ASSERT_TRUE(ticker.start(io.get_executor()).has_value());
    // Lets the detached task run up to its first sleep; before that the clock has no sleeper to
    // count.
    drain(io);
    ASSERT_EQ(clock->sleepers(), 1u);
    clock->advance(period);
    drain(io);
    ASSERT_EQ(ticker.due_ticks(), 1u);

    ticker.stop();
    ticker.stop();  // idempotent
    EXPECT_FALSE(ticker.running());
    drain(io);
    EXPECT_EQ(clock->sleepers(), 0u) << "stop cancels the internal sleep";
    clock->advance(5 * period);
    drain(io);
    EXPECT_EQ(ticker.due_ticks(), 1u) << "no tick falls due after stop; the one already due stays";
    EXPECT_TRUE(ticker.take_tick());
    // That was the last due tick, so taking it also cleared the bit.
    EXPECT_EQ(owner.events.pending(), 0u);

    // A restart anchors a fresh schedule at the new now; the old task adds nothing.
    const auto restart = clock->now();
    ASSERT_TRUE(ticker.start(io.get_executor()).has_value());
    drain(io);
    EXPECT_EQ(ticker.started_at(), restart);
    EXPECT_EQ(ticker.next_tick_at(), restart + period);
    clock->advance(period);
    drain(io);
    // A surviving old task would show here as a second due tick or as a second sleeper.
    EXPECT_EQ(ticker.due_ticks(), 1u);
    EXPECT_EQ(clock->sleepers(), 1u);
  }
  // The owner is gone without calling stop: its destructor stops, and once the task has ended
  // nothing but this test holds the clock.
  drain(io);
  EXPECT_EQ(clock->sleepers(), 0u);
  // Drops the fixture's own reference, so that the ticker's task would be the only holder left.
  clock.reset();
  EXPECT_TRUE(held.expired()) << "the detached task still holds the ticker's state";
}

TEST_F(ManualTicker, StartRejectsBadArguments) {
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
    unsigned bit;
    Clock::duration period;
  };
  const Case cases[] = {
      {"no clock", nullptr, tick_bit, period},
      {"zero period", clock, tick_bit, Clock::duration::zero()},
      {"negative period", clock, tick_bit, -period},
      {"bit out of range", clock, EventSet::max_bits, period},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction accepts the bad values; it is start() that rejects them and leaves the ticker
    // stopped.
    Ticker ticker(c.clock, owner.events, c.bit, c.period);
    auto started = ticker.start(io.get_executor());
    ASSERT_FALSE(started.has_value());
    // rfind() with position 0 can match only at the very beginning, so this tests the prefix
    // without fixing the rest of the message.
    EXPECT_EQ(started.error().rfind("INVALID_ARGUMENT: ", 0), 0u) << started.error();
    EXPECT_FALSE(ticker.running());
  }
}

TEST(SystemTicker, KeepsAFixedRealTimeSchedule) {
  constexpr auto period = 20ms;
  constexpr int wanted = 5;
  Runtime runtime(2);
  auto clock = std::make_shared<SystemClock>();
  EventSet events;
  Ticker ticker(clock, events, 0, period);
  // Taken before start(), so it is a lower bound for the schedule's origin.
  const auto before = clock->now();
  ASSERT_TRUE(ticker.start(runtime.executor()).has_value());

  auto collect = [&]() -> asio::awaitable<std::vector<time_point>> {
    std::vector<time_point> ticks;
    while (ticks.size() < wanted) {
      co_await events.wait();
      if (!ticker.take_tick()) continue;  // a late wake-up after the last take: nothing due
      ticks.push_back(*ticker.last_tick_at());
      // Thrown inside the coroutine, this reaches the test through the future in run_on().
      if (clock->now() < ticks.back()) throw std::logic_error("tick delivered before its time");
    }
    co_return ticks;
  };
  const auto ticks = test::run_on(runtime, collect());
  const auto elapsed = clock->now() - before;
  ticker.stop();

  const auto start = ticker.started_at();
  EXPECT_GE(start, before);
  ASSERT_EQ(ticks.size(), static_cast<std::size_t>(wanted));
  // Exact equality works because these are scheduled instants, not wake-up times: ticks[0] is
  // start + 20ms and ticks[4] is start + 100ms.
  for (int k = 0; k < wanted; ++k) EXPECT_EQ(ticks[k], start + (k + 1) * period) << "tick " << k + 1;
  EXPECT_GE(elapsed, wanted * period);
  // The upper bound is loose, against a schedule of 100 ms, so a slow machine does not fail the
  // test.
  EXPECT_LT(elapsed, 5s);
}

}  // namespace
}  // namespace lindevar::runtime
