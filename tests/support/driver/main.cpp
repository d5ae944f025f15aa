// lindevar-driver: the native core behind a HeadlessShell, driven over loopback HTTP and WebSocket
// by integration and browser tests, and serving the program's own page to a browser through the
// loopback page host, as the Windows program does. Runs until
// SIGINT or SIGTERM (exit code 0) or until the core exits (its code).
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/signal_set.hpp>

#include "app/app_context.hpp"
#include "app/base_url.hpp"
#include "app/clipboard_service.hpp"
#include "commands/dispatch.hpp"
#include "core/app_state.hpp"
#include "platform/crypto.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "platform/memory_credential_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/assets/web_assets.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/page_host/page_host.hpp"
#include "support/driver/driver_server.hpp"
#include "util/base64.hpp"

namespace {

using namespace lindevar;

constexpr std::string_view usage = "usage: lindevar-driver [--store memory|system] [--port N]\n";

int bad_arguments(std::string_view why) {
  std::cerr << "lindevar-driver: " << why << "\n" << usage;
  return 2;
}

int failed(std::string_view why) {
  std::cerr << "lindevar-driver: " << why << "\n";
  return 1;
}

struct Options {
  bool system_store = false;
  std::uint16_t port = 0;
};

Result<std::string> new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto random = platform::random_bytes(bytes); !random) return fail(random.error());
  return util::base64url_encode(bytes);
}

int run(const Options& options) {
  std::shared_ptr<platform::CredentialStore> store;
  if (options.system_store)
    store = std::make_shared<platform::SecretServiceStore>();
  else
    store = std::make_shared<platform::MemoryCredentialStore>();
  const std::string base_url = app::device_api_base_url(app::read_device_api_url_variable());

  auto token = new_token();
  if (!token) return failed("no token: " + token.error());

  // Declared first so it goes last: coroutines still parked on it hold the shell and the server.
  runtime::Runtime runtime;

  // The file dialogs answer what the test put on POST /dialogs.
  auto dialogs = std::make_shared<platform::ScriptedFileDialogs>();

  shell::ShellCallbacks callbacks;
  callbacks.plugin = "device-platform";
  callbacks.setup = [base_url, store, dialogs](const shell::AppHandlePtr& app) -> Result<void> {
    auto installed =
        core::install_app_state(app, {base_url, store, /*http*/ nullptr, app::system_background_services(), dialogs});
    if (!installed) return fail(installed.error());
    return {};
  };
  callbacks.dispatch = commands::dispatch_command;
  const auto dispatch = callbacks.dispatch;
  auto shell = shell::HeadlessShell::create(std::move(callbacks), runtime.executor());

  // Caught before the port is announced, so a caller may signal right after reading it.
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([weak = std::weak_ptr(shell)](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (auto shell = weak.lock()) shell->exit(0);
  });

  // The page the program embeds, under the program's own policy and access rules.
  auto context = app::generated_context(shell::embedded_web_asset_table(), std::nullopt);
  if (!context) return failed(context.error());
  shell::PageHostSetup page_setup{
      .assets = std::move(context->assets),
      .content_security_policy = std::move(context->config.content_security_policy),
      .access = std::move(context->access),
      .dispatch = dispatch,
      .app = [weak = std::weak_ptr(shell)]() -> shell::AppHandlePtr { return weak.lock(); },
      .post_to_main =
          [weak = std::weak_ptr(shell)](std::function<void()> work) {
            if (auto shell = weak.lock()) shell->post_to_main(std::move(work));
          },
  };
  auto page = shell::PageHost::start(runtime.executor(), std::move(page_setup));
  if (!page) return failed("the page host does not start: " + page.error());
  auto server = testing::make_driver_server(runtime.executor(), shell, *token, dialogs, *page);
  auto port = server->listen(options.port);
  if (!port) return failed(port.error());
  shell->set_event_listener([weak = std::weak_ptr(server), host = std::weak_ptr(*page)](const std::string& event,
                                                                                        const shell::Json& payload) {
    if (auto server = weak.lock()) server->publish(event, payload);
    if (auto page = host.lock()) page->emit(event, payload);
  });
  if (auto started = shell->start(); !started) return failed("setup failed: " + started.error());
  server->start();

  std::cout << "listening http://127.0.0.1:" << *port << " token=" << *token << "\n" << std::flush;

  const int code = shell->wait_for_exit();
  boost::system::error_code ignored;
  signals.cancel(ignored);
  server->stop(std::chrono::seconds(1));
  (*page)->stop(std::chrono::seconds(1));
  // As the program does: the process ends here, without tearing down the threads it leaves
  // running (the clipboard listener and its bridge) or the run time they may still post to.
  std::cout << std::flush;
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::cout << usage;
        return 0;
      }
      if (arg != "--store" && arg != "--port") return bad_arguments("unknown argument '" + std::string(arg) + "'");
      if (i + 1 >= argc) return bad_arguments(std::string(arg) + " needs a value");
      std::string_view value = argv[++i];
      if (arg == "--store") {
        if (value != "memory" && value != "system") return bad_arguments("bad store '" + std::string(value) + "'");
        options.system_store = value == "system";
      } else {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (ec != std::errc{} || end != value.data() + value.size() || port > 65535)
          return bad_arguments("bad port '" + std::string(value) + "'");
        options.port = static_cast<std::uint16_t>(port);
      }
    }
    return run(options);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}
