/*
 * Connects the program to the shell's callbacks and runs the setup step. State is installed before
 * the tray because the tray's toggle looks it up, and the services start last, in a detached task.
 */
#include "app/startup.hpp"

#include <memory>

#include "app/tray.hpp"
#include "commands/dispatch.hpp"
#include "core/service_life.hpp"
#include "runtime/spawn.hpp"

namespace lindevar::app {

Result<void> setup_app(const shell::AppHandlePtr& app, core::CoreOptions options) {
  if (auto installed = core::install_app_state(app, std::move(options)); !installed) return fail(installed.error());
  if (auto tray = build_tray(app); !tray) return tray;
  runtime::spawn_detached(app->executor(), startup_task(app));
  return {};
}

boost::asio::awaitable<void> startup_task(shell::AppHandlePtr app) {
  // The clipboard step begins only after the event stream step has completed.
  co_await core::ensure_event_stream(app);
  co_await core::ensure_clipboard_watcher(app);
}

shell::ShellCallbacks app_shell_callbacks(core::CoreOptions options) {
  shell::ShellCallbacks callbacks;
  callbacks.plugin = std::string(kPluginName);
  // The setup step runs once; it takes the options the first time.
  auto owned = std::make_shared<core::CoreOptions>(std::move(options));
  callbacks.setup = [owned](const shell::AppHandlePtr& app) -> Result<void> {
    // A captured value would be const here; going through the pointer lets the options be moved
    // out.
    return setup_app(app, std::move(*owned));
  };
  callbacks.dispatch = commands::dispatch_command;
  callbacks.on_window_event = hide_on_close;
  return callbacks;
}

}  // namespace lindevar::app
