#pragma once

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::commands {

// Leaves the group: removes this device on the service when it is trusted, stops the event
// stream and the clipboard runtime, forgets the session and deletes the stored one.
boost::asio::awaitable<Result<json::Json>> logout(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::commands
