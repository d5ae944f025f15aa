/*
 * Adds up how long each connection has kept the host waiting and picks the one that loses its
 * slot. A ledger alternates between serving and waiting, each finished wait joining its total,
 * until it turns tab or given up and reports no balance. make_room reads the ledgers one lock at a
 * time, so one may change before it is given up; give_up settles that race under the ledger's own
 * mutex.
 */
#include "shell/page_host/page_slots.hpp"

#include <algorithm>
#include <vector>

namespace lindevar::shell {

void SlotLedger::await_peer(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (state_ != State::serving) return;
  state_ = State::waiting;
  waiting_since_ = now;
}

namespace {

// The part of a wait from `since` to `now` that was the peer's, not the host's lag.
SlotLedger::Clock::duration peers_part(SlotLedger::Clock::time_point since, SlotLedger::Clock::time_point now,
                                       SlotLedger::Clock::duration lag) {
  // With 20 ms of lag a wait of 50 ms counts 30 ms, and one of 10 ms counts nothing instead of
  // reducing the total. A negative lag is taken as zero, so it cannot lengthen the wait.
  return std::max(now - since - std::max(lag, SlotLedger::Clock::duration::zero()), SlotLedger::Clock::duration::zero());
}

}  // namespace

void SlotLedger::peer_answered(Clock::time_point now, Clock::duration lag) {
  std::lock_guard lock(mutex_);
  if (state_ != State::waiting) return;
  owed_ += peers_part(waiting_since_, now, lag);
  state_ = State::serving;
}

std::optional<SlotLedger::Owed> SlotLedger::owed(Clock::time_point now, Clock::duration lag) const {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::serving:
      return Owed{.time = owed_};
    case State::waiting:
      return Owed{.time = owed_ + peers_part(waiting_since_, now, lag), .growing = true};
    case State::tab:
    case State::given_up:
      break;
  }
  return std::nullopt;
}

bool SlotLedger::become_tab() {
  std::lock_guard lock(mutex_);
  if (state_ == State::given_up) return false;
  state_ = State::tab;
  return true;
}

bool SlotLedger::is_tab() const {
  std::lock_guard lock(mutex_);
  return state_ == State::tab;
}

bool SlotLedger::give_up() {
  std::lock_guard lock(mutex_);
  if (state_ == State::tab || state_ == State::given_up) return false;
  state_ = State::given_up;
  return true;
}

void HostLag::expect(Clock::time_point due) {
  std::lock_guard lock(mutex_);
  due_ = due;
}

void HostLag::arrived(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!due_) return;
  last_ = std::max(now - *due_, Clock::duration::zero());
  due_.reset();
}

void HostLag::idle() {
  std::lock_guard lock(mutex_);
  last_ = {};
  due_.reset();
}

HostLag::Clock::duration HostLag::at(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // A late tick raises the lag before it runs: last lateness 5 ms, tick due 40 ms ago, gives 40
  // ms.
  const auto overdue = due_ ? std::max(now - *due_, Clock::duration::zero()) : Clock::duration::zero();
  return std::max(last_, overdue);
}

Room make_room(std::span<SlotLedger* const> ledgers, SlotLedger::Clock::time_point now,
               SlotLedger::Clock::duration grace, SlotLedger::Clock::duration lag) {
  std::vector<bool> passed(ledgers.size(), false);
  // Each pass returns or sets one more ledger aside, so the loop ends.
  for (;;) {
    std::optional<std::size_t> longest;
    SlotLedger::Clock::duration longest_time{};
    std::optional<SlotLedger::Clock::duration> longest_growing;
    for (std::size_t i = 0; i < ledgers.size(); ++i) {
      if (passed[i]) continue;
      const auto owed = ledgers[i]->owed(now, lag);
      if (!owed) continue;
      // The strict comparison leaves a tie with the ledger earlier in the list.
      if (!longest || owed->time > longest_time) {
        longest = i;
        longest_time = owed->time;
      }
      if (owed->growing && (!longest_growing || owed->time > *longest_growing)) longest_growing = owed->time;
    }
    // With a grace of 10 s and open waits at 4 s and 7 s, the next look is in 3 s.
    if (!longest || longest_time < grace) {
      // The first to pass the grace is the longest of those the host is waiting on now; the others
      // owe nothing more until the host waits on them again.
      return {.look_again = longest_growing
                                ? std::clamp(grace - *longest_growing, SlotLedger::Clock::duration(1), grace)
                                : grace};
    }
    if (ledgers[*longest]->give_up()) return {.given_up = longest};
    // It became a tab meanwhile.
    passed[*longest] = true;
  }
}

}  // namespace lindevar::shell
