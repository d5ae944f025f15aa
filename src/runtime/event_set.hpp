#pragma once

// Up to 64 event bits with one waiter: the wake-up of a task that listens to several sources at
// once and handles them in an order of its own. A bit says "look at this source", not how often it
// fired: raising a set bit again changes nothing, so callers keep counts where they need them.
//
// Copies share one set (a copy is how a source gets hold of it). Any thread may raise, take or
// clear, including threads that run no executor.

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace lindevar::runtime {

namespace asio = boost::asio;

namespace detail {
struct EventSetState;
}  // namespace detail

class EventSet {
 public:
  using Mask = std::uint64_t;
  static constexpr unsigned max_bits = 64;

  // The mask of one bit; empty for a bit out of range.
  static constexpr Mask mask_of(unsigned bit) noexcept { return bit < max_bits ? Mask{1} << bit : Mask{0}; }

  EventSet();
  // Moving copies: a set handle is never empty.
  EventSet(const EventSet&) = default;
  EventSet& operator=(const EventSet&) = default;
  ~EventSet() = default;

  // Sets the bit and wakes the waiter (its completion is posted to its own executor, never run
  // here). A bit out of range is ignored.
  void raise(unsigned bit) const noexcept;
  // Clears the bit; true when it was set.
  bool take(unsigned bit) const noexcept;
  void clear(unsigned bit) const noexcept;
  // The bits set right now.
  Mask pending() const noexcept;

  // Returns the (non-zero) mask of set bits once any is set, at once if one already is; the bits
  // stay set. Meant for one waiter at a time. Cancellation while waiting (terminal, partial or
  // total) throws boost::system::system_error(operation_aborted) and leaves the bits as they are.
  asio::awaitable<Mask> wait() const;

 private:
  std::shared_ptr<detail::EventSetState> state_;
};

}  // namespace lindevar::runtime
