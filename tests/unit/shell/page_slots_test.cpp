/*
 * Tests how the host picks a connection to give up when it needs room, with times passed in
 * instead of read from a clock. A SlotLedger adds up the time spent waiting on its peer, from
 * await_peer to peer_answered, less the host's own lag, until the connection becomes a tab or is
 * given up. HostLag measures that lag from when a tick was expected and when it arrived. Finally
 * make_room compares many ledgers with a grace period, and either gives one up or says when to
 * look again.
 */
#include "shell/page_host/page_slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lindevar::shell {
namespace {

using namespace std::chrono_literals;
using Clock = SlotLedger::Clock;

// A fixed instant well after the clock's epoch, so waits can be placed before it and results don't
// depend on when the test runs.
const Clock::time_point kNow = Clock::time_point(1h);

TEST(SlotLedger, OnlyTheWaitsOnThePeerCountAndTheyAddUp) {
  SlotLedger ledger;
  const auto at = [](int ms) { return kNow + std::chrono::milliseconds(ms); };
  // The host's own time before its first wait counts for nothing.
  EXPECT_EQ(ledger.owed(at(500))->time, 0ms);
  ledger.await_peer(at(500));
  ledger.await_peer(at(600));  // still the same wait
  EXPECT_EQ(ledger.owed(at(700))->time, 200ms);
  EXPECT_TRUE(ledger.owed(at(700))->growing);
  // The first wait ran from 500 to 800 and is fixed at 300 ms. The second adds 100 ms, and the 4.2
  // s between them adds nothing.
  ledger.peer_answered(at(800));
  // The host's step: nothing grows however long it takes.
  EXPECT_EQ(ledger.owed(at(5000))->time, 300ms);
  EXPECT_FALSE(ledger.owed(at(5000))->growing);
  ledger.await_peer(at(5000));
  ledger.peer_answered(at(5100));
  EXPECT_EQ(ledger.owed(at(9000))->time, 400ms);

  // Becoming a tab and being given up exclude each other: whichever comes first makes the other
  // return false, and from then on owed has no value.
  EXPECT_TRUE(ledger.become_tab());
  EXPECT_TRUE(ledger.is_tab());
  EXPECT_EQ(ledger.owed(at(9000)), std::nullopt);
  EXPECT_FALSE(ledger.give_up());

  SlotLedger given_up;
  EXPECT_TRUE(given_up.give_up());
  EXPECT_FALSE(given_up.give_up());
  EXPECT_FALSE(given_up.become_tab()) << "a connection given up became a tab";
  EXPECT_EQ(given_up.owed(kNow), std::nullopt);
}

// An answer the host sees late, because its own work ran late, was no wait on the peer.
TEST(SlotLedger, TheHostsLagIsNoPartOfAWait) {
  const auto at = [](int ms) { return kNow + std::chrono::milliseconds(ms); };
  SlotLedger ledger;
  ledger.await_peer(at(0));
  EXPECT_EQ(ledger.owed(at(300), 200ms)->time, 100ms) << "a wait going on";
  // 100 ms have passed and the lag is 200 ms, so the difference would be negative; it is held at
  // zero.
  EXPECT_EQ(ledger.owed(at(100), 200ms)->time, 0ms) << "never less than nothing";
  ledger.peer_answered(at(300), 200ms);
  EXPECT_EQ(ledger.owed(at(900), 900ms)->time, 100ms) << "a lag after the wait takes nothing off it";
  ledger.await_peer(at(1000));
  // A wait of 50 ms under a lag of 400 ms counts as zero. It must not eat into the 100 ms kept
  // from the first wait.
  ledger.peer_answered(at(1050), 400ms);
  EXPECT_EQ(ledger.owed(at(2000))->time, 100ms);
}

TEST(HostLag, IsTheLastTicksLatenessOrHowOverdueTheNextIs) {
  const auto at = [](int ms) { return kNow + std::chrono::milliseconds(ms); };
  HostLag lag;
  EXPECT_EQ(lag.at(at(0)), 0ms);
  lag.expect(at(20));
  EXPECT_EQ(lag.at(at(10)), 0ms) << "not yet due";
  EXPECT_EQ(lag.at(at(420)), 400ms) << "overdue: the host's work waits that long now";
  lag.arrived(at(520));
  EXPECT_EQ(lag.at(at(530)), 500ms) << "the last tick's lateness holds until the next tick";
  lag.expect(at(550));
  // The tick due at 550 is 10 ms overdue, but the 500 ms of the last one is larger and still
  // stands.
  EXPECT_EQ(lag.at(at(560)), 500ms);
  lag.arrived(at(555));
  EXPECT_EQ(lag.at(at(560)), 5ms);
  lag.arrived(at(900));
  EXPECT_EQ(lag.at(at(900)), 5ms) << "a tick that was not expected measures nothing";
  lag.expect(at(1000));
  // Clears the 5 ms of the last tick as well as the tick due at 1000; otherwise this would read 5
  // ms or 4000 ms.
  lag.idle();
  EXPECT_EQ(lag.at(at(5000)), 0ms) << "idle: nothing is due, nothing is late";
}

// A connection as make_room sees it: what it owed over its earlier waits, how long it has been
// waiting now (none: the host is over its own step), or a tab.
struct Slot {
  int owed_ms = 0;
  std::optional<int> waiting_ms;
  bool tab = false;
};

// The cases below fill this by position, so the order of the fields matters.
struct RoomCase {
  std::string name;
  std::vector<Slot> slots;
  std::optional<std::size_t> given_up;
  std::chrono::milliseconds look_again{0};  // when none is
  std::chrono::milliseconds lag{0};         // the host's, now
};

class MakeRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(MakeRoom, GivesUpTheOneThatKeptTheHostWaitingLongestPastTheGrace) {
  const RoomCase& c = GetParam();
  std::vector<std::unique_ptr<SlotLedger>> ledgers;
  std::vector<SlotLedger*> seen;
  for (const Slot& slot : c.slots) {
    auto ledger = std::make_unique<SlotLedger>();
    // The finished wait starts 10 s back so that it ends before the current one begins. For that,
    // owed_ms and waiting_ms of one slot must not add up to more than 10000.
    const auto start = kNow - 10s;
    ledger->await_peer(start);
    ledger->peer_answered(start + std::chrono::milliseconds(slot.owed_ms));
    if (slot.waiting_ms) ledger->await_peer(kNow - std::chrono::milliseconds(*slot.waiting_ms));
    if (slot.tab) ledger->become_tab();
    // The pointers keep the order of the slots, so the index in room.given_up can be compared with
    // the case and used on ledgers.
    seen.push_back(ledger.get());
    ledgers.push_back(std::move(ledger));
  }
  const Room room = make_room(seen, kNow, 250ms, c.lag);
  EXPECT_EQ(room.given_up, c.given_up);
  if (!c.given_up) {
    EXPECT_EQ(room.look_again, c.look_again);
    return;
  }
  // Choosing a slot also settles its ledger, which then owes no value, like a tab's. The other
  // ledgers must be left as they were.
  for (std::size_t i = 0; i < ledgers.size(); ++i)
    EXPECT_EQ(ledgers[i]->owed(kNow).has_value(), i != *c.given_up && !c.slots[i].tab) << i;
}

// The grace is 250 ms, and reaching it exactly is enough. With nobody past it, the next look is
// when the longest current wait gets there: 250 - 150 = 100 ms, or 250 - (300 - 100) = 50 ms with
// a lag of 100. A finished wait of 200 or 240 ms doesn't grow, so it brings no look forward. Waits
// of one slot add up: 200 + 150 = 350 beats 300. The test framework needs each name to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeRoom,
    ::testing::Values(RoomCase{"NoSlotsLookAgainAfterTheGrace", {}, std::nullopt, 250ms},
                      RoomCase{"TabsNeverMakeRoom",
                               {{.owed_ms = 9000, .tab = true}, {.waiting_ms = 9000, .tab = true}},
                               std::nullopt,
                               250ms},
                      RoomCase{"NoneYetPastTheGraceLooksAgainWhenTheLongestWaitingPassesIt",
                               {{.owed_ms = 200}, {.waiting_ms = 150}, {.waiting_ms = 50}},
                               std::nullopt,
                               100ms},
                      RoomCase{"TheHostsOwnStepsGrowNothingSoItLooksAgainAfterAGrace",
                               {{.owed_ms = 240}, {.owed_ms = 10}},
                               std::nullopt,
                               250ms},
                      RoomCase{"AtTheGraceItMakesRoom", {{.waiting_ms = 100}, {.waiting_ms = 250}}, 1, 0ms},
                      RoomCase{"TheLongestOwedWhateverItIsDoingNow",
                               {{.waiting_ms = 300}, {.owed_ms = 400}, {.owed_ms = 100, .waiting_ms = 260}},
                               1,
                               0ms},
                      RoomCase{"EarlierWaitsAddUp", {{.waiting_ms = 300}, {.owed_ms = 200, .waiting_ms = 150}}, 1, 0ms},
                      RoomCase{
                          "ATabOwingMoreIsPassedOver", {{.owed_ms = 5000, .tab = true}, {.waiting_ms = 260}}, 1, 0ms},
                      RoomCase{"TheHostsLagIsNotAWaitGoingOn",
                               {{.waiting_ms = 300}, {.owed_ms = 240}},
                               std::nullopt,
                               50ms,
                               100ms},
                      RoomCase{"PastTheGraceOverAndAboveTheLag", {{.owed_ms = 100}, {.waiting_ms = 400}}, 1, 0ms, 100ms}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lindevar::shell
