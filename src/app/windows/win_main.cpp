#include <windows.h>

#include <memory>

#include "app/run_program.hpp"
#include "app/windows/environment.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/windows/credential_manager_store.hpp"
#include "shell/assets/web_assets.hpp"
#include "shell/win32/win32_shell.hpp"

namespace {

constexpr unsigned kAppIconResource = 32512;

}  // namespace

// A GUI-subsystem program: no console, no command-line arguments read.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace lindevar;
  return app::run_program(app::PlatformParts{
      .store = std::make_shared<platform::CredentialManagerStore>(),
      .dialogs = platform::make_system_file_dialogs(),
      .read_api_url = app::read_windows_device_api_url,
      // No web view hosts the page here: the shell's loopback page host serves this table to the
      // user's browser.
      .load_assets = shell::embedded_web_asset_table,
      .load_icon = [] { return shell::load_resource_icon(0, kAppIconResource); },
      .make_shell = app::shell_factory<shell::Win32Shell>(),
  });
}
