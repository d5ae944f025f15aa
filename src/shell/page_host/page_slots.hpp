#pragma once

// Who makes room when every connection slot of the loopback page host is taken. Until a
// connection has proved a credential, nothing tells the user's browser from another local
// program's; what differs is that the browser answers each step at once. So what counts against a
// connection is only the time it keeps the host waiting: for a request head, for its next
// handshake frame, or for it to read what the host wrote. The host's own time on a step, which a
// busy machine stretches, never counts, and a tab, whose credential is proved, never makes room.
//
// A wait ends when the host sees the answer, which on a busy machine may be a while after it came:
// the host's lag at that moment (how late its own scheduled work runs) is taken off the wait, as
// it is off a wait still going on, so a browser that answers at once owes nothing however busy
// the host is.
//
// When every slot is taken, the connection that has kept the host waiting longest makes room once
// that time is past the grace, whatever it is doing; until then the newcomer waits.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

namespace lindevar::shell {

// One connection's account of the time it has kept the host waiting. Its strand moves it; the
// acceptor reads it and gives it up. Thread-safe.
class SlotLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // The host waits on the peer from `now` until peer_answered(); nothing when it already does.
  // `lag`: the host's own lag at `now`, which is no part of the wait.
  void await_peer(Clock::time_point now);
  void peer_answered(Clock::time_point now, Clock::duration lag = {});

  struct Owed {
    Clock::duration time{};
    bool growing = false;  // the host is waiting on it now
  };
  // Up to `now`, with the host's `lag` then; nullopt once it is a tab or given up.
  std::optional<Owed> owed(Clock::time_point now, Clock::duration lag = {}) const;

  // False when it was given up first.
  bool become_tab();
  bool is_tab() const;
  // False when it is a tab, or already given up.
  bool give_up();

 private:
  enum class State { serving, waiting, tab, given_up };

  mutable std::mutex mutex_;
  State state_ = State::serving;
  Clock::duration owed_{};           // over the waits that are over
  Clock::time_point waiting_since_;  // while waiting
};

// How late the host's own scheduled work runs, which is how long an answer that has come may wait
// before the host sees it: a tick of the host's, due at a known time, runs late by as much.
// Thread-safe.
class HostLag {
 public:
  using Clock = SlotLedger::Clock;

  // A tick is due at `due`.
  void expect(Clock::time_point due);
  // The tick that was due ran at `now`.
  void arrived(Clock::time_point now);
  // No ticks for now: nothing is measured, and the lag is none.
  void idle();
  // At `now`: the last tick's lateness, or how overdue the next one is, whichever is longer.
  Clock::duration at(Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  Clock::duration last_{};
  std::optional<Clock::time_point> due_;
};

struct Room {
  // The ledger given up for the newcomer, by its place in the list.
  std::optional<std::size_t> given_up;
  // Otherwise, when one may be: a slot that frees meanwhile is also seen within this.
  SlotLedger::Clock::duration look_again{};
};

// Gives up the ledger that has kept the host waiting longest, if that is at least `grace`; `lag`
// is the host's own lag at `now`.
Room make_room(std::span<SlotLedger* const> ledgers, SlotLedger::Clock::time_point now,
               SlotLedger::Clock::duration grace, SlotLedger::Clock::duration lag = {});

}  // namespace lindevar::shell
