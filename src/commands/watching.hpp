#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::commands {

// Switches clipboard watching of a trusted device, starting the clipboard runtime when none runs.
boost::asio::awaitable<Result<json::Json>> set_clipboard_watching(shell::AppHandlePtr app,
                                                                  const shell::Invocation& call);

}  // namespace lindevar::commands
