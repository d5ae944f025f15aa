#pragma once

// Who makes room when every connection slot of the loopback page host is taken. Until a
// connection has proved a credential, nothing tells the user's browser from another local
// program's; what differs is that the browser answers each step at once. So what counts against a
// connection is only the time it keeps the host waiting: for a request head, for its next
// handshake frame, or for it to read what the host wrote. The host's own time on a step, which a
// busy machine stretches, never counts, and a tab, whose credential is proved, never makes room.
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
  void await_peer(Clock::time_point now);
  void peer_answered(Clock::time_point now);

  struct Owed {
    Clock::duration time{};
    bool growing = false;  // the host is waiting on it now
  };
  // Up to `now`; nullopt once it is a tab or given up.
  std::optional<Owed> owed(Clock::time_point now) const;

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

struct Room {
  // The ledger given up for the newcomer, by its place in the list.
  std::optional<std::size_t> given_up;
  // Otherwise, when one may be: a slot that frees meanwhile is also seen within this.
  SlotLedger::Clock::duration look_again{};
};

// Gives up the ledger that has kept the host waiting longest, if that is at least `grace`.
Room make_room(std::span<SlotLedger* const> ledgers, SlotLedger::Clock::time_point now,
               SlotLedger::Clock::duration grace);

}  // namespace lindevar::shell
