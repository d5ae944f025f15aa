#pragma once

// The device-event stream: one WebSocket connection to the service's /v1/events, kept open while
// the device is trusted, reconnecting after each failure. Every successful connection and every
// JSON text message goes to a dispatcher; the client itself never sends a data message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "network/api_client.hpp"
#include "network/websocket.hpp"
#include "runtime/watch.hpp"

namespace lindevar::network {

inline constexpr std::string_view kEventsPath = "/v1/events";
inline constexpr std::uint32_t RECONNECT_MAX_DOUBLINGS = 5;
inline constexpr std::uint32_t RECONNECT_DELAY_CAP_SECONDS = 30;

// Called with nothing for a connection just made, or with one parsed message. Must not wait.
using EventDispatcher = std::function<void(std::optional<json::Json>)>;

struct EventStreamOptions {
  std::shared_ptr<WebSocketTransport> transport;
  // The wait between attempts; runtime::sleep when empty. Tests record the delays here.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

enum class ConnectionOutcome { stopped, failed };

// "https://" → "wss://", "http://" → "ws://" (lower case only), anything else unchanged; then
// "/v1/events" is appended.
std::string events_url(std::string_view base_url);

// The wait after `failure_count` failed attempts: 2^min(count, 5) seconds, at most 30.
std::chrono::seconds reconnect_delay(std::uint32_t failure_count);

// A text message as the dispatcher gets it: exactly one JSON value (white space around it
// allowed), or nothing when it is not one.
std::optional<json::Json> parse_event_text(std::string_view text);

// One attempt: connect, announce it, read and dispatch until the stop or a failure.
boost::asio::awaitable<ConnectionOutcome> run_event_connection(const ApiClient& api, const std::string& secret,
                                                               runtime::WatchReceiver<bool>& stop,
                                                               const EventDispatcher& dispatch,
                                                               const EventStreamOptions& options);

// The reconnect loop; returns once the stream has been stopped (stop true or every sender gone).
boost::asio::awaitable<void> run_event_stream(ApiClient api, std::string secret, runtime::WatchReceiver<bool> stop,
                                              EventDispatcher dispatch, EventStreamOptions options);

}  // namespace lindevar::network
