#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "shell/shell.hpp"

// The life of the background services: started for a trusted session, stopped and resynced by
// whoever ends or changes that session.
namespace lindevar::core {

// Start the device-event stream / the clipboard runtime when the device is trusted and none runs
// for this session yet.
boost::asio::awaitable<void> ensure_event_stream(shell::AppHandlePtr app);
boost::asio::awaitable<void> ensure_clipboard_watcher(shell::AppHandlePtr app);
// Take the service out of its part of AppState (the stream only when it serves `session_tag`, if
// given) and stop it; the runtime's listener thread is waited for under the part's lock.
boost::asio::awaitable<void> stop_event_stream(AppState& state, std::optional<std::string> session_tag = std::nullopt);
boost::asio::awaitable<void> stop_clipboard_runtime(AppState& state);

// Has the running clipboard runtime, if any, read the feed again; with a session tag, only a
// runtime of that session.
boost::asio::awaitable<void> request_feed_resync(shell::AppHandlePtr app,
                                                 std::optional<std::string> session_tag = std::nullopt);

}  // namespace lindevar::core
