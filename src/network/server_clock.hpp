#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "util/time.hpp"

namespace lindevar::network {

// The offset between the device service's clock and the local UTC clock, estimated from the
// `serverTime` of each successful clocked answer and the round trip of its request.
class ServerClock {
 public:
  // Replaces the offset: serverTime minus the midpoint of the round trip. An answer so far off
  // that the service's time would leave years 0000-9999 keeps the previous offset.
  boost::asio::awaitable<void> observe_server_time(util::UtcTime sent_at, util::UtcTime received_at,
                                                   util::UtcTime server_time);
  // The current time on the service's clock.
  boost::asio::awaitable<util::UtcTime> server_now();
  boost::asio::awaitable<util::Duration> offset();

 private:
  runtime::AsyncMutex mutex_;
  util::Duration offset_{};
};

// The failure of a call that must send the service's time when that time cannot be written.
inline constexpr std::string_view kServerTimeOutOfRange =
    "INVALID_RESPONSE: the service's clock is outside the years 0000 to 9999";

// Pure form of the estimate, for callers and tests that hold the times already.
Result<util::Duration> estimate_offset(util::UtcTime sent_at, util::UtcTime received_at, util::UtcTime server_time);

}  // namespace lindevar::network
