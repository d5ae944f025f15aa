#include "app/windows/run_windows.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/app_context.hpp"
#include "app/base_url.hpp"
#include "app/clipboard_service.hpp"
#include "app/startup.hpp"
#include "app/windows/environment.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/thread.hpp"
#include "platform/windows/credential_manager_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/win32/win32_shell.hpp"

namespace lindevar::app {

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;
constexpr unsigned kAppIconResource = 32512;

// The process has no console: fatal messages go to an error stream nobody may read.
int fatal(const std::string& message, int code) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}

}  // namespace

int run_windows() {
  std::string base_url = device_api_base_url(read_windows_device_api_url());

  shell::ShellCallbacks callbacks = app_shell_callbacks(CoreOptions{
      .base_url = std::move(base_url),
      .store = std::make_shared<platform::CredentialManagerStore>(),
      .http = nullptr,
      .services = system_background_services(),
      .dialogs = platform::make_system_file_dialogs(),
  });

  std::optional<Result<shell::ApplicationContext>> built;
  auto thread = platform::run_on_thread_with_stack(kStartupStack, [&built] {
    try {
      // The window hosts no page, so it carries no page assets.
      built = generated_context(shell::WebAssetTable{}, shell::load_resource_icon(0, kAppIconResource));
    } catch (const std::exception& e) {
      built = fail(std::string(e.what()));
    }
  });
  if (!thread) return fatal("unable to create thread with 8MiB stack", 101);
  if (!built || !*built) return fatal("building the application context failed: " + (built ? built->error() : ""), 101);

  runtime::Runtime runtime;
  auto shell = shell::Win32Shell::create(std::move(**built), std::move(callbacks), runtime.executor());
  auto ran = shell->run();
  const int code = ran ? *ran : fatal("failed to run Lindevar: " + ran.error(), 1);
  // Nothing of the program's own runs at exit: the threads it leaves running (the clipboard
  // listener and its bridge) are never torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lindevar::app
