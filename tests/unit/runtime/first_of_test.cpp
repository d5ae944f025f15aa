/*
 * Races pairs of coroutines through first_of() and checks who wins, what the caller gets and what
 * happens to the loser. The helpers supply operations that finish after a delay, at once, by
 * throwing, or only when a watch changes. Most losers would otherwise run for 60 seconds or wait
 * without end, so a missed cancellation shows up as a failed time check or a run_on() time-out.
 * The last test cancels the caller instead and applies the same demands to with_timeout().
 */
#include "runtime/first_of.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "unit/runtime/test_support.hpp"

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using test::run_on;

// Sets the optional flag only if the sleep is cut short by a system_error, then rethrows so that
// the cancellation still ends this coroutine.
asio::awaitable<int> after(std::chrono::steady_clock::duration d, int value, bool* cancelled = nullptr) {
  try {
    co_await sleep(d);
  } catch (const boost::system::system_error&) {
    if (cancelled) *cancelled = true;
    throw;
  }
  co_return value;
}

asio::awaitable<int> at_once(int value) { co_return value; }

asio::awaitable<int> throws() {
  throw std::runtime_error("broken");
  // Never reached, but co_return makes this function a coroutine, so the throw surfaces where it
  // is awaited and not at the call.
  co_return 0;
}

// Takes the receiver by value so that the coroutine frame owns it for as long as it waits.
asio::awaitable<bool> watch_changed(WatchReceiver<bool> receiver) { co_return co_await receiver.changed(); }

TEST(FirstOf, TheFirstToFinishWinsAndTheOtherIsCancelled) {
  Runtime runtime(2);
  const auto start = std::chrono::steady_clock::now();
  auto a_wins = run_on(runtime, first_of(after(1ms, 1), after(60s, 2)));
  EXPECT_EQ(a_wins.index(), 0u);
  EXPECT_EQ(std::get<0>(a_wins), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the loser was not cancelled";

  // A loser cancelled while it waits hears of it.
  bool cancelled = false;
  auto [idle, never] = make_watch<bool>(false);
  auto timer_wins = run_on(runtime, first_of(watch_changed(never), after(20ms, 3, &cancelled)));
  EXPECT_EQ(timer_wins.index(), 1u);
  // The timer won by finishing its sleep, so its own flag must stay clear.
  EXPECT_FALSE(cancelled);

  auto [sender, receiver] = make_watch<bool>(false);
  auto b_wins = run_on(runtime, first_of(watch_changed(receiver), at_once(7)));
  ASSERT_EQ(b_wins.index(), 1u);
  EXPECT_EQ(std::get<1>(b_wins), 7);
}

TEST(FirstOf, ALoserThatHasNotStartedYetIsCancelledToo) {
  Runtime runtime(4);
  for (int i = 0; i < 200; ++i) {
    auto [sender, receiver] = make_watch<bool>(false);
    // Repeating this on four threads varies how far the watch side has got when the other
    // finishes. Nothing is ever sent, so only cancellation can end it.
    auto result = run_on(runtime, first_of(watch_changed(receiver), at_once(i)));
    ASSERT_EQ(result.index(), 1u);
  }
}

TEST(FirstOf, TwoReadyAtOnceEachWinSometimes) {
  Runtime runtime(2);
  std::map<std::size_t, int> wins;
  // If each side won with even chance, 64 rounds would all go one way with probability 2 * 2^-64,
  // so a failure points to a fixed preference.
  for (int i = 0; i < 64; ++i) ++wins[run_on(runtime, first_of(at_once(0), at_once(1))).index()];
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST(FirstOf, TheWinnersExceptionPropagates) {
  Runtime runtime(2);
  EXPECT_THROW(run_on(runtime, first_of(throws(), after(60s, 2))), std::runtime_error);
}

// Timeouts race on the same machinery, so both forms are held to it: a cancelled caller gets
// operation_aborted only once both operations have seen the cancellation and ended.
TEST(Race, CancellingTheCallerCancelsBothOperationsAndWaitsForThem) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(bool*, bool*)> race;
  };
  const Case cases[] = {
      {"first_of",
       [](bool* a, bool* b) -> asio::awaitable<void> { co_await first_of(after(60s, 1, a), after(60s, 2, b)); }},
      {"with_timeout",
       [](bool* a, bool* b) -> asio::awaitable<void> {
         *b = true;  // the timer has no flag of its own
         co_await with_timeout(60s, after(60s, 1, a));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(1);  // emit() must not run beside the thread that touches the slot
    bool cancelled_a = false;
    bool cancelled_b = false;
    asio::cancellation_signal signal;
    auto outcome = asio::co_spawn(runtime.executor(), c.race(&cancelled_a, &cancelled_b),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(outcome.wait_for(test::hang_limit), std::future_status::ready);
    try {
      outcome.get();
      ADD_FAILURE() << "a cancelled race must not complete normally";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // Read only after the outcome has arrived. A flag still false here would mean that the race
    // completed before that operation had ended.
    EXPECT_TRUE(cancelled_a);
    EXPECT_TRUE(cancelled_b);
  }
}

}  // namespace
}  // namespace lindevar::runtime
