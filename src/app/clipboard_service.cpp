/*
 * Binds the abstract background services kept in the program's state to the real event stream and
 * clipboard runtime. Each service is a callable that captures what it shares between starts, the
 * transport or the end callback, and receives the client and secret anew on each call. A started
 * clipboard runtime goes back to the caller wrapped in an owning handle.
 */
#include "app/clipboard_service.hpp"

#include <boost/asio/this_coro.hpp>

#include "clipboard/clipboard_runtime.hpp"
#include "core/device_events.hpp"
#include "platform/win32/win32_api.hpp"

namespace lindevar::app {

namespace {

namespace asio = boost::asio;

// What AppState keeps of a running clipboard runtime; dropping it stops the runtime.
class RuntimeHandle final : public core::ClipboardRuntimeHandle {
 public:
  explicit RuntimeHandle(clipboard::ClipboardRuntime runtime) : runtime_(std::move(runtime)) {}
  bool watching() const override { return runtime_.watching(); }
  void set_watching(bool watching) override { clipboard::set_runtime_watching(runtime_, watching); }
  void raise_feed_resync() override { clipboard::raise_feed_resync(runtime_); }
  // Moves the runtime out of the handle, so this must be the last call made on it before
  // destruction.
  void stop_and_wait() override { clipboard::stop_clipboard_runtime_and_wait(std::move(runtime_)); }

 private:
  clipboard::ClipboardRuntime runtime_;
};

// The arguments are taken by value because the body runs only once awaited, after the caller's own
// variables may be gone. win32 is a reference and must outlive the start.
asio::awaitable<Result<std::unique_ptr<core::ClipboardRuntimeHandle>>> start_runtime(platform::win32::Win32Api& win32,
                                                                                     network::ApiClient api,
                                                                                     std::string secret,
                                                                                     std::string device_id,
                                                                                     std::function<void()> on_end) {
  clipboard::RuntimeOptions options;
  // The runtime gets the executor of the coroutine that awaits this start.
  options.executor = co_await asio::this_coro::executor;
  options.on_end = std::move(on_end);
  // Blocks this thread only until the listener thread has reported, which is quick.
  auto started = clipboard::start_clipboard_runtime(win32, std::move(api), std::move(secret), std::move(device_id),
                                                    std::move(options));
  if (!started) co_return fail(std::move(started.error()));
  co_return std::make_unique<RuntimeHandle>(std::move(*started));
}

}  // namespace

core::BackgroundServices system_background_services(SystemServiceOptions options) {
  core::BackgroundServices services;
  // Without a transport, event_stream_task stays an empty function, so it must be tested before it
  // is called.
  if (auto transport = network::make_system_websocket_transport(options.websocket)) {
    services.event_stream_task = [transport = *transport](shell::AppHandlePtr app, network::ApiClient api,
                                                          std::string secret, runtime::WatchReceiver<bool> stop) {
      network::EventStreamOptions stream;
      stream.transport = transport;
      return core::event_stream_task(std::move(app), std::move(api), std::move(secret), std::move(stop),
                                     std::move(stream));
    };
  }
  auto on_runtime_end = std::move(options.on_runtime_end);
  services.start_clipboard_runtime = [on_runtime_end](platform::win32::Win32Api& win32, network::ApiClient api,
                                                      std::string secret, std::string device_id) {
    // This lambda is no coroutine itself: it copies on_runtime_end into start_runtime's frame, so
    // every start has its own callback and the awaitable does not depend on the closure.
    return start_runtime(win32, std::move(api), std::move(secret), std::move(device_id), on_runtime_end);
  };
  return services;
}

}  // namespace lindevar::app
