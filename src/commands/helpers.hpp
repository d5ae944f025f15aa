#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"

namespace lindevar::commands {

inline constexpr std::string_view kDisconnected = "DISCONNECTED: Device is not connected";
inline constexpr std::string_view kClipboardWatchingChanged = "clipboard-watching-changed";

// A copy of the session secret, or "DISCONNECTED: Device is not connected". The status is not tested:
// a pending device asks with its attempt's secret, a revoked one until it logs out.
boost::asio::awaitable<Result<std::string>> require_session_secret(app::AppState& state);

// One device-API request with the session secret as bearer token.
boost::asio::awaitable<Result<json::Json>> authorized_request(app::AppState& state, std::string method,
                                                              std::string path,
                                                              std::optional<nlohmann::json> body = std::nullopt);

// Start the device-event stream / the clipboard runtime when the device is trusted and none runs
// for this session yet.
boost::asio::awaitable<void> ensure_event_stream(shell::AppHandlePtr app);
boost::asio::awaitable<void> ensure_clipboard_watcher(shell::AppHandlePtr app);
// Take the service out of its part of AppState (the stream only when it serves `session_tag`, if
// given) and stop it; the runtime's listener thread is waited for under the part's lock.
boost::asio::awaitable<void> stop_event_stream(app::AppState& state,
                                               std::optional<std::string> session_tag = std::nullopt);
boost::asio::awaitable<void> stop_clipboard_runtime(app::AppState& state);

// Has the running clipboard runtime, if any, read the feed again; with a session tag, only a
// runtime of that session.
boost::asio::awaitable<void> request_feed_resync(shell::AppHandlePtr app,
                                                 std::optional<std::string> session_tag = std::nullopt);

// The status and ids, then the watching flag: read under two locks, one after the other.
boost::asio::awaitable<session::StateSnapshot> current_state_snapshot(app::AppState& state);

}  // namespace lindevar::commands
