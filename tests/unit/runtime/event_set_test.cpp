#include "runtime/event_set.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "unit/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace lindevar::runtime {
namespace {

using namespace std::chrono_literals;
using Mask = EventSet::Mask;
using test::drain;
using test::run_on;

// Runs events.wait() on `io` and records how it ended.
struct WaitProbe {
  bool done = false;
  Mask mask = 0;
  std::exception_ptr error;

  template <class Token>
  void start(asio::io_context& io, const EventSet& events, Token&& token) {
    asio::co_spawn(io, events.wait(), std::forward<Token>(token));
  }
  auto handler() {
    return [this](std::exception_ptr e, Mask m) {
      done = true;
      error = e;
      mask = m;
    };
  }
};

TEST(EventSet, BitsAreSetTakenAndClearedIndividually) {
  EventSet events;
  EXPECT_EQ(events.pending(), 0u);
  events.raise(0);
  events.raise(63);
  events.raise(5);
  events.raise(5);  // a second raise of a set bit counts as one
  events.raise(64);  // out of range: ignored
  EXPECT_EQ(events.pending(), EventSet::mask_of(0) | EventSet::mask_of(5) | EventSet::mask_of(63));

  EXPECT_TRUE(events.take(5));
  EXPECT_FALSE(events.take(5)) << "two raises before a take are one event";
  EXPECT_FALSE(events.take(6));
  events.clear(63);
  events.clear(7);  // clearing a clear bit changes nothing
  EXPECT_EQ(events.pending(), EventSet::mask_of(0));

  EventSet copy = events;  // copies share the set
  copy.raise(9);
  EXPECT_TRUE(events.take(9));
  EXPECT_EQ(EventSet::mask_of(64), 0u);
}

TEST(EventSet, WaitReturnsAtOnceWhenABitIsAlreadySetAndLeavesItSet) {
  asio::io_context io;
  EventSet events;
  events.raise(2);
  events.raise(40);
  WaitProbe probe;
  probe.start(io, events, probe.handler());
  drain(io);
  ASSERT_TRUE(probe.done);
  EXPECT_FALSE(probe.error);
  EXPECT_EQ(probe.mask, EventSet::mask_of(2) | EventSet::mask_of(40));
  EXPECT_EQ(events.pending(), probe.mask) << "waiting must not clear the bits";
}

TEST(EventSet, RaiseFromAPlainThreadWakesTheWaiterOnItsExecutor) {
  asio::io_context io;
  EventSet events;
  WaitProbe probe;
  probe.start(io, events, probe.handler());
  drain(io);
  ASSERT_FALSE(probe.done) << "nothing raised yet";

  std::thread raiser([events] { events.raise(11); });
  raiser.join();
  // The completion was posted to the waiter's executor, not run on the raising thread.
  EXPECT_FALSE(probe.done);
  drain(io);
  ASSERT_TRUE(probe.done);
  EXPECT_FALSE(probe.error);
  EXPECT_EQ(probe.mask, EventSet::mask_of(11));
}

TEST(EventSet, CancellationAbortsTheWaitAndLeavesTheBits) {
  // Cancelled while waiting, and cancelled only after a raise had already woken it.
  struct Case {
    const char* name;
    bool raise_first;
    bool expect_aborted;
  };
  const Case cases[] = {
      {"cancel then raise", false, true},
      {"raise then cancel", true, false},  // already woken: the late cancellation is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EventSet events;
    asio::cancellation_signal cancel;
    WaitProbe probe;
    probe.start(io, events, asio::bind_cancellation_slot(cancel.slot(), probe.handler()));
    drain(io);
    ASSERT_FALSE(probe.done);
    if (c.raise_first) {
      events.raise(4);
      cancel.emit(asio::cancellation_type::terminal);
      drain(io);
    } else {
      cancel.emit(asio::cancellation_type::terminal);
      drain(io);
      EXPECT_EQ(events.pending(), 0u);
      events.raise(4);
    }
    ASSERT_TRUE(probe.done);
    if (c.expect_aborted) {
      test::expect_operation_aborted(probe.error);
    } else {
      EXPECT_FALSE(probe.error);
      EXPECT_EQ(probe.mask, EventSet::mask_of(4));
    }
    EXPECT_EQ(events.pending(), EventSet::mask_of(4)) << "the bit stays for the next wait";

    // The cancelled waiter is gone: a new wait sees the bit at once.
    WaitProbe again;
    again.start(io, events, again.handler());
    drain(io);
    ASSERT_TRUE(again.done);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.mask, EventSet::mask_of(4));
  }
}

TEST(EventSet, WithTimeoutCancelsAWaitOnAnEmptySet) {
  Runtime runtime(2);
  EventSet events;
  auto waited = run_on(runtime, with_timeout(10ms, events.wait()));
  EXPECT_FALSE(waited.has_value());
  EXPECT_EQ(events.pending(), 0u);
  // The set is still usable and nothing is left queued that could swallow a wake-up.
  std::thread raiser([events] { events.raise(1); });
  auto woken = run_on(runtime, with_timeout(test::hang_limit, events.wait()));
  raiser.join();
  EXPECT_EQ(woken, std::optional<Mask>(EventSet::mask_of(1)));
}

TEST(EventSet, NoWakeUpIsLostUnderConcurrentRaises) {
  // Each producer counts its events before raising its bit; the waiter takes a bit before reading
  // the count it stands for. A lost wake-up leaves counts unread and the waiter stuck.
  constexpr int producers = 4;
  constexpr int raises_per_producer = 2500;
  constexpr std::array<unsigned, producers> bits{0, 17, 42, 63};
  std::array<std::atomic<int>, producers> counts{};

  Runtime runtime(4);
  EventSet events;
  auto consume = [&]() -> asio::awaitable<int> {
    int seen = 0;
    while (seen < producers * raises_per_producer) {
      const Mask mask = co_await events.wait();
      if (mask == 0) throw std::logic_error("woken with an empty mask");
      for (int i = 0; i < producers; ++i) {
        if ((mask & EventSet::mask_of(bits[i])) && events.take(bits[i])) seen += counts[i].exchange(0);
      }
    }
    co_return seen;
  };
  auto future = asio::co_spawn(runtime.executor(), consume(), asio::use_future);

  std::vector<std::thread> threads;
  for (int i = 0; i < producers; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < raises_per_producer; ++n) {
        counts[i].fetch_add(1);
        events.raise(bits[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(future.wait_for(test::hang_limit), std::future_status::ready) << "a wake-up was lost";
  EXPECT_EQ(future.get(), producers * raises_per_producer);
}

}  // namespace
}  // namespace lindevar::runtime
