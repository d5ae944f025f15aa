#include "app/run_program.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/app_context.hpp"
#include "app/base_url.hpp"
#include "app/clipboard_service.hpp"
#include "app/startup.hpp"
#include "platform/thread.hpp"
#include "runtime/runtime.hpp"
#include "util/program_log.hpp"

namespace lindevar::app {

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

// The program may have no console: fatal messages go to the error stream, which nobody may read.
int fatal(const std::string& message, int code) {
  std::fprintf(stderr, "%s\n", message.c_str());
  util::log_event(message);
  return code;
}

}  // namespace

int run_program(PlatformParts parts) {
  std::string base_url = device_api_base_url(parts.read_api_url());

  shell::ShellCallbacks callbacks = app_shell_callbacks(core::CoreOptions{
      .base_url = std::move(base_url),
      .store = std::move(parts.store),
      .http = nullptr,
      .services = system_background_services(),
      .dialogs = std::move(parts.dialogs),
  });

  std::optional<Result<shell::ApplicationContext>> built;
  auto thread = platform::run_on_thread_with_stack(kStartupStack, [&built, &parts] {
    try {
      built = generated_context(parts.load_assets(), parts.load_icon());
    } catch (const std::exception& e) {
      built = fail(std::string(e.what()));
    }
  });
  if (!thread) return fatal("unable to create thread with 8MiB stack", 101);
  if (!built || !*built) return fatal("building the application context failed: " + (built ? built->error() : ""), 101);

  runtime::Runtime runtime;
  auto run_shell = parts.make_shell(std::move(**built), std::move(callbacks), runtime.executor());
  auto ran = run_shell();
  const int code = ran ? *ran : fatal("failed to run Lindevar: " + ran.error(), 1);
  // Nothing of the program's own runs at exit: the process ends at once, so the threads it leaves
  // running (the clipboard listener and its bridge) are never torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lindevar::app
