#pragma once

// Plans the pings of a connection whose peer reads nothing, so that the host's pongs fill its send
// buffer exactly: every pong is written whole, and the host's next write needs memory the buffer no
// longer allows, so it waits. It only plans, from what the system shows of the host's socket; the
// page flood sends the pings and looks.
//
// Linux queues what is written into the last queued segment while that has room (its size goal, a
// whole number of MSS), and into a new segment otherwise, which it takes only while the queue uses
// less memory than the send buffer allows. A write that fits the last segment never waits, so the
// host's refusal waits only when the last segment is full as well. The plan learns where segments
// end from the pongs that took a new one (the queue's memory then grows by more than the pong),
// narrows the next end down to a byte, then asks for pongs that fill whole segments until the
// memory is spent just as a segment is full.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace lindevar::testing {

// What another program on the machine may see of the host's end of a connection (on Linux, the
// system's socket diagnostics show it to anyone).
struct HostEnd {
  bool established = false;
  std::uint64_t written = 0;  // bytes the host has written to it in all
  std::uint32_t unread = 0;   // bytes it has yet to read
  std::uint32_t queued = 0;   // memory its send queue takes
  std::uint32_t buffer = 0;   // the most it may take before a write that needs more waits
  std::uint32_t segment = 0;  // the MSS
  bool unsent = false;        // some of what it wrote waits for the peer's window
};

class SendBufferFill {
 public:
  using Seen = HostEnd;
  enum class Next { wait, pongs, claim };

  // A ping carries 125 bytes at most, and a pong has a head of two.
  static constexpr int kMaxPong = 127;
  static constexpr int kMinPong = 2;

  explicit SendBufferFill(const Seen& start) : expected_(start.written), queued_(start.queued) {}

  // Wait: the host has not written every pong asked for yet (one that cannot is waited for until
  // the host ends the connection). Pongs: ask for pongs() next. Claim: now, where sure() says
  // whether the host's next write waits.
  Next next(const Seen& seen) {
    if (seen.written < expected_) return Next::wait;
    if (seen.written > expected_) {
      // The host wrote something of its own: start over from there.
      forget();
      expected_ = seen.written;
    } else {
      learn(seen);
    }
    queued_ = seen.queued;
    return plan(seen);
  }
  const std::vector<int>& pongs() const { return pongs_; }
  // The host's bytes in all once it has written every pong asked for.
  std::uint64_t expected() const { return expected_; }
  bool sure() const { return sure_; }
  // How often what was seen belied the plan's picture of the segments, which it then learned again.
  int relearned() const { return relearned_; }

 private:
  // A segment taken grows the queue's memory by its own overhead, many times this.
  static constexpr std::uint32_t kNewSegment = 256;
  // Memory left for learning where segments end, pong by pong, before it is spent: a handful of
  // segments with their overhead.
  static constexpr std::int64_t kMargin = 20000;
  // Before anything is seen: the memory a pong takes, its own bytes and its share of a segment's
  // overhead; and that overhead.
  static constexpr std::int64_t kFirstCost = 330;
  static constexpr std::uint32_t kFirstOverhead = 832;

  void forget() {
    goal_.reset();
    lo_.reset();
    hi_.reset();
    ends_.clear();
    ++relearned_;
  }

  // From what the last ask did to the queue's memory.
  void learn(const Seen& seen) {
    const int asked = static_cast<int>(pongs_.size());
    if (asked == 0) return;
    if (asked > 1) {
      if (lot_ == Lot::unsent_before && seen.unsent && seen.queued > queued_)
        cost_ = std::max<std::int64_t>(kMaxPong, (seen.queued - queued_) / asked);
      // Whole segments from a known end: the last is full.
      if (lot_ == Lot::whole_segments) lo_ = hi_ = expected_;
      return;
    }
    const int pong = pongs_.front();
    const std::uint64_t start = expected_ - pong;
    const std::uint64_t last = expected_ - 1;
    const bool took = seen.queued >= queued_ + pong + kNewSegment;
    if (took) overhead_ = seen.queued - queued_ - pong;
    if (lo_) {
      const bool maybe = start <= *hi_ && last >= *lo_;
      const bool surely = *lo_ == *hi_ && start <= *lo_ && *lo_ <= last;
      if ((took && !maybe) || (!took && surely)) {
        forget();
        if (took) ends_.push_back({start, last});
        return;
      }
    }
    if (!took) {
      if (lo_) lo_ = std::max(*lo_, expected_);
      return;
    }
    if (goal_) {
      // This segment ended within the pong, at a place already narrowed down; the next ends a goal on.
      hi_ = std::min(*hi_, last) + *goal_;
      lo_ = *lo_ + *goal_;
      return;
    }
    ends_.push_back({start, last});
    if (ends_.size() < 2 || seen.segment == 0) return;
    // Two segments' ends, each somewhere within a pong: the goal between them, a whole number of MSS.
    const auto [start0, last0] = ends_[ends_.size() - 2];
    const auto [start1, last1] = ends_.back();
    const auto segments = (start1 - start0 + seen.segment / 2) / seen.segment;
    const std::uint64_t goal = segments * seen.segment;
    const std::uint64_t lo = std::max(start1, start0 + goal) + goal;
    const std::uint64_t hi = std::min(last1, last0 + goal) + goal;
    if (segments == 0 || lo > hi || lo < expected_) {
      ends_.erase(ends_.begin(), ends_.end() - 1);
      return;
    }
    goal_ = goal;
    lo_ = lo;
    hi_ = hi;
  }

  Next plan(const Seen& seen) {
    pongs_.clear();
    lot_ = Lot::none;
    const std::int64_t room = std::int64_t(seen.buffer) - std::int64_t(seen.queued);
    const bool full = room <= 0;
    const std::uint64_t at = expected_;
    const bool exact = lo_ && *lo_ == *hi_;
    if (exact && at == *lo_ && full) return claim(true);

    if (!seen.unsent) {
      // The peer's window is (again) open: what the host writes goes out at once, and says nothing
      // of its segments.
      if (goal_) forget();
      ask_lot(32, Lot::none);
    } else if (!goal_ && room > kMargin + 64 * cost_) {
      ask_lot(static_cast<int>((room - kMargin) / cost_ / 2), Lot::unsent_before);
    } else if (exact && room > 4 * segment_cost()) {
      // Memory is plentiful: on to the end of a segment half of it away.
      fill_to(*lo_ + *goal_ * static_cast<std::uint64_t>(room / segment_cost() / 2));
      lot_ = Lot::whole_segments;
    } else if (!goal_) {
      if (full) return claim(false);
      ask(kMaxPong);
    } else if (exact) {
      const std::uint64_t end = *lo_;
      if (at == end) {
        // Memory is left: a new segment, filled whole.
        fill_to(end + *goal_);
        lot_ = Lot::whole_segments;
      } else if (end - at == 1) {
        if (full) return claim(false);
        ask(kMinPong);
      } else {
        ask(piece(end - at));
      }
    } else {
      // Halves where the next segment may end: a pong up to the middle takes a new segment or not.
      const std::uint64_t middle = (*lo_ + *hi_) / 2;
      std::uint64_t pong = middle - at + 1;
      if (pong > kMaxPong) {
        const std::uint64_t before = *lo_ - at;
        pong = before >= kMaxPong + kMinPong || before <= 1 ? kMaxPong : before;
      }
      pong = std::max<std::uint64_t>(pong, kMinPong);
      if (full && at + pong - 1 >= *lo_) return claim(false);
      ask(static_cast<int>(pong));
    }
    return Next::pongs;
  }

  Next claim(bool sure) {
    sure_ = sure;
    return Next::claim;
  }
  std::int64_t segment_cost() const { return std::int64_t(*goal_) + overhead_; }

  enum class Lot { none, unsent_before, whole_segments };
  void ask(int pong) {
    pongs_.push_back(pong);
    expected_ += pong;
  }
  void ask_lot(int count, Lot lot) {
    for (int i = 0; i < std::max(count, 1); ++i) ask(kMaxPong);
    lot_ = lot;
  }
  // The first pong of those that fill `left` bytes, none of them too small.
  static int piece(std::uint64_t left) {
    int pong = static_cast<int>(std::min<std::uint64_t>(kMaxPong, left));
    if (left - pong == 1) --pong;
    return pong;
  }
  void fill_to(std::uint64_t end) {
    while (expected_ < end) ask(piece(end - expected_));
  }

  std::uint64_t expected_;
  std::uint32_t queued_;
  std::vector<int> pongs_;
  Lot lot_ = Lot::none;
  std::int64_t cost_ = kFirstCost;
  std::uint32_t overhead_ = kFirstOverhead;
  // The segments' size goal, and where the next segment ends (lo_ to hi_), once learned.
  std::optional<std::uint64_t> goal_;
  std::optional<std::uint64_t> lo_;
  std::optional<std::uint64_t> hi_;
  // Pongs that took a new segment, first byte to last, while the goal is unknown.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends_;
  bool sure_ = false;
  int relearned_ = 0;
};

}  // namespace lindevar::testing
