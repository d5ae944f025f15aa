#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::commands {

// Make a new group and become its first, trusted device.
boost::asio::awaitable<Result<json::Json>> create_group(shell::AppHandlePtr app, const shell::Invocation& call);
// Ask to join a group with an invite code; the device stays pending until approved.
boost::asio::awaitable<Result<json::Json>> join_group(shell::AppHandlePtr app, const shell::Invocation& call);
// Ask how this device's request stands; an approved answer makes the device trusted.
boost::asio::awaitable<Result<json::Json>> pairing_status(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::commands
