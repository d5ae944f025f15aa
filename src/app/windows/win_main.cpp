#include <windows.h>

#include <memory>

#include "app/run_program.hpp"
#include "app/windows/environment.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/windows/credential_manager_store.hpp"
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
      // The window hosts no page, so it carries no page assets.
      .load_assets = [] { return shell::WebAssetTable{}; },
      .load_icon = [] { return shell::load_resource_icon(0, kAppIconResource); },
      .make_shell = app::shell_factory<shell::Win32Shell>(),
  });
}
