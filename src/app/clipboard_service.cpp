#include "app/clipboard_service.hpp"

#include <boost/asio/this_coro.hpp>

#include "clipboard/clipboard_runtime.hpp"
#include "platform/win32/win32_api.hpp"

namespace lindevar::app {

namespace {

namespace asio = boost::asio;

// What AppState keeps of a running clipboard runtime; dropping it stops the runtime.
class RuntimeHandle final : public ClipboardRuntimeHandle {
 public:
  explicit RuntimeHandle(clipboard::ClipboardRuntime runtime) : runtime_(std::move(runtime)) {}
  bool watching() const override { return runtime_.watching(); }
  void set_watching(bool watching) override { clipboard::set_runtime_watching(runtime_, watching); }

 private:
  clipboard::ClipboardRuntime runtime_;
};

asio::awaitable<Result<std::unique_ptr<ClipboardRuntimeHandle>>> start_runtime(network::ApiClient api,
                                                                               std::string secret,
                                                                               std::string device_id) {
  clipboard::RuntimeOptions options;
  options.executor = co_await asio::this_coro::executor;
  // Blocks this thread only until the listener thread has reported, which is quick.
  auto started = clipboard::start_clipboard_runtime(platform::win32::system_api(), std::move(api), std::move(secret),
                                                    std::move(device_id), std::move(options));
  if (!started) co_return fail(std::move(started.error()));
  co_return std::make_unique<RuntimeHandle>(std::move(*started));
}

}  // namespace

BackgroundServices system_background_services() {
  BackgroundServices services;
  services.start_clipboard_runtime = start_runtime;
  return services;
}

}  // namespace lindevar::app
