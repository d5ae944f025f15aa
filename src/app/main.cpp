#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "app/base_url.hpp"
#include "app/run_program.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/icon/default_window_icon.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "shell/assets/web_assets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "util/program_log.hpp"

namespace {

// LINDEVAR_LOG names a file the program appends its log to; without it the program keeps none.
void open_log_from_environment() {
  const char* path = std::getenv("LINDEVAR_LOG");
  if (!path || !*path) return;
  std::FILE* file = std::fopen(path, "ae");
  if (!file) {
    std::fprintf(stderr, "lindevar: cannot open the log %s: %s\n", path, std::strerror(errno));
    return;
  }
  // Open for the life of the process, which ends without running destructors.
  lindevar::util::set_log_sink([file](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  });
}

}  // namespace

int main() {
  using namespace lindevar;
  open_log_from_environment();
  return app::run_program(app::PlatformParts{
      .store = std::make_shared<platform::SecretServiceStore>(),
      .dialogs = platform::make_system_file_dialogs(),
      .read_api_url = app::read_device_api_url_variable,
      .load_assets = shell::embedded_web_asset_table,
      .load_icon = [] { return platform::load_default_window_icon(32, 32); },
      .make_shell = app::shell_factory<shell::GtkShell>(),
  });
}
