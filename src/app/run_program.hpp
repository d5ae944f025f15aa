#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/credential_store.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::platform {
class FileDialogs;
}

namespace lindevar::app {

// Makes the platform's window shell; what it returns runs that shell until exit and keeps it alive
// while it is held.
using ShellFactory = std::function<std::function<Result<int>()>(
    shell::ApplicationContext context, shell::ShellCallbacks callbacks, boost::asio::any_io_executor executor)>;

// What one operating system brings to the program.
struct PlatformParts {
  std::shared_ptr<platform::CredentialStore> store;
  std::shared_ptr<platform::FileDialogs> dialogs;
  // LINDEVAR_DEVICE_API_URL as the platform reads it (nullopt when unset).
  std::function<std::optional<std::string>()> read_api_url;
  // Called on the start-up thread, whose stack is large; either may throw.
  std::function<shell::WebAssetTable()> load_assets;
  std::function<std::optional<shell::RgbaImage>()> load_icon;
  ShellFactory make_shell;
};

// A factory for a shell type with the common `create(context, callbacks, executor)` and `run()`.
template <typename Shell>
ShellFactory shell_factory() {
  return [](shell::ApplicationContext context, shell::ShellCallbacks callbacks,
            boost::asio::any_io_executor executor) -> std::function<Result<int>()> {
    auto made = Shell::create(std::move(context), std::move(callbacks), std::move(executor));
    return [made] { return made->run(); };
  };
}

// The whole program: picks the device-API address, builds the application context on a start-up
// thread, and runs the window shell until the tray's exit item. Ends the process with the shell's
// exit code; returns only the code of a start-up that failed before the shell ran.
int run_program(PlatformParts parts);

}  // namespace lindevar::app
