#include "network/server_clock.hpp"

namespace lindevar::network {

Result<util::Duration> estimate_offset(util::UtcTime sent_at, util::UtcTime received_at, util::UtcTime server_time) {
  auto round_trip = util::difference(received_at, sent_at);
  if (!round_trip) return fail(std::move(round_trip.error()));
  auto midpoint = util::add(sent_at, util::half_floor(*round_trip));
  if (!midpoint) return fail(std::move(midpoint.error()));
  auto offset = util::difference(server_time, *midpoint);
  if (!offset) return fail(std::move(offset.error()));
  // The service's time that this offset makes of the local clock must be one that can be written:
  // a service whose clock puts it outside years 0000-9999 is wrong, and its observation is dropped.
  auto estimate = util::add(received_at, *offset);
  if (!estimate) return fail(std::move(estimate.error()));
  if (!util::is_rfc3339_time(*estimate)) return fail("input is out of range");
  return *offset;
}

boost::asio::awaitable<void> ServerClock::observe_server_time(util::UtcTime sent_at, util::UtcTime received_at,
                                                              util::UtcTime server_time) {
  auto estimate = estimate_offset(sent_at, received_at, server_time);
  auto guard = co_await mutex_.lock();
  if (estimate) offset_ = *estimate;
}

boost::asio::awaitable<util::UtcTime> ServerClock::server_now() {
  auto guard = co_await mutex_.lock();
  auto now = util::now_utc();
  // Saturate to the local time in the unreachable case that the sum leaves the time range.
  co_return util::add(now, offset_).value_or(now);
}

boost::asio::awaitable<util::Duration> ServerClock::offset() {
  auto guard = co_await mutex_.lock();
  co_return offset_;
}

}  // namespace lindevar::network
