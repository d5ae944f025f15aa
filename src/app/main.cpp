#include <memory>

#include "app/base_url.hpp"
#include "app/run_program.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/icon/default_window_icon.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "shell/assets/web_assets.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main() {
  using namespace lindevar;
  return app::run_program(app::PlatformParts{
      .store = std::make_shared<platform::SecretServiceStore>(),
      .dialogs = platform::make_system_file_dialogs(),
      .read_api_url = app::read_device_api_url_variable,
      .load_assets = shell::embedded_web_asset_table,
      .load_icon = [] { return platform::load_default_window_icon(32, 32); },
      .make_shell = app::shell_factory<shell::GtkShell>(),
  });
}
