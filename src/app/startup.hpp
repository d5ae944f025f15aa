#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::app {

inline constexpr std::string_view kPluginName = "device-platform";

// Once, on the main thread, after the window and its page exist: restores the session, registers
// AppState, builds the tray and starts startup_task without waiting for it. Only a tray failure
// (or an HTTP client that cannot be built) is an error; it abandons start-up.
Result<void> setup_app(const shell::AppHandlePtr& app, core::CoreOptions options);

// Brings up the event stream and the clipboard runtime of a device that is already trusted.
boost::asio::awaitable<void> startup_task(shell::AppHandlePtr app);

// What the program registers with its shell: the plugin, the setup step (owning the options), the
// command table and the close-to-tray handler.
shell::ShellCallbacks app_shell_callbacks(core::CoreOptions options);

}  // namespace lindevar::app
