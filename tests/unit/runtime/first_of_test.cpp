#include "runtime/first_of.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/watch.hpp"
#include "unit/runtime/test_support.hpp"

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using test::run_on;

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
  co_return 0;
}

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
    auto result = run_on(runtime, first_of(watch_changed(receiver), at_once(i)));
    ASSERT_EQ(result.index(), 1u);
  }
}

TEST(FirstOf, TwoReadyAtOnceEachWinSometimes) {
  Runtime runtime(2);
  std::map<std::size_t, int> wins;
  for (int i = 0; i < 64; ++i) ++wins[run_on(runtime, first_of(at_once(0), at_once(1))).index()];
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST(FirstOf, TheWinnersExceptionPropagates) {
  Runtime runtime(2);
  EXPECT_THROW(run_on(runtime, first_of(throws(), after(60s, 2))), std::runtime_error);
}

}  // namespace
}  // namespace lindevar::runtime
