/*
 * Declares the coroutines that the command table starts by name; they share one signature so that
 * a single function pointer type fits them all.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::commands {

// Commands of one authorized device-API request each; the service decides what a device may do.
boost::asio::awaitable<Result<json::Json>> get_feed(shell::AppHandlePtr app, const shell::Invocation& call);
// `call` is taken by reference and read once the coroutine runs, so the caller must keep the
// Invocation alive until the awaitable has finished.
boost::asio::awaitable<Result<json::Json>> rename_self(shell::AppHandlePtr app, const shell::Invocation& call);
// Success gives JSON null, whatever the service answers.
boost::asio::awaitable<Result<json::Json>> revoke_device(shell::AppHandlePtr app, const shell::Invocation& call);
boost::asio::awaitable<Result<json::Json>> reject_pairing(shell::AppHandlePtr app, const shell::Invocation& call);
boost::asio::awaitable<Result<json::Json>> approve_pairing(shell::AppHandlePtr app, const shell::Invocation& call);
boost::asio::awaitable<Result<json::Json>> list_pending_pairings(shell::AppHandlePtr app,
                                                                 const shell::Invocation& call);
// Needs no arguments; `call` is there for the common signature and is not read.
boost::asio::awaitable<Result<json::Json>> cancel_invite(shell::AppHandlePtr app, const shell::Invocation& call);
boost::asio::awaitable<Result<json::Json>> issue_invite(shell::AppHandlePtr app, const shell::Invocation& call);
boost::asio::awaitable<Result<json::Json>> list_devices(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::commands
