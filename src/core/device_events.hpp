#pragma once

// What the device does with the service's live events: re-read the feed, carry out this
// device's revocation, and tell the page. Each stream acts only for the session it was started
// for, named by its session tag.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "network/api_client.hpp"
#include "network/event_stream.hpp"
#include "runtime/watch.hpp"
#include "shell/shell.hpp"

namespace lindevar::core {

// One connection (no value) or one parsed message of the stream started for `session_tag`.
// Never waits: work that needs AppState locks runs in tasks it starts and lets go of.
void dispatch_device_event(const shell::AppHandlePtr& app, const std::string& session_tag,
                           std::optional<json::Json> event);

// Marks the session revoked and stores it, stops the clipboard runtime and the event stream, then
// tells the page. Does nothing when the current session is not the one named.
boost::asio::awaitable<void> handle_session_revoked(shell::AppHandlePtr app, std::string session_tag);

// The stream's task: runs until stopped, then clears the event_stream part when it still holds
// this stream's handle.
boost::asio::awaitable<void> event_stream_task(shell::AppHandlePtr app, network::ApiClient api, std::string secret,
                                               runtime::WatchReceiver<bool> stop, network::EventStreamOptions options);

}  // namespace lindevar::core
