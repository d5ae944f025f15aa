#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "files/file_source_registry.hpp"
#include "network/api_client.hpp"
#include "platform/credential_store.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/watch.hpp"
#include "session/device_session.hpp"
#include "shell/shell.hpp"

namespace lindevar::platform {
class FileDialogs;
}

namespace lindevar::app {

// Which session a background service serves: a digest of that session's secret, so a service
// started for an earlier session is told apart without keeping another copy of the secret.
std::string session_tag(std::string_view secret);

// The running device-event stream: the sending side of its stop signal. Setting it to true, or
// dropping the handle, stops the stream.
struct EventStreamHandle {
  runtime::WatchSender<bool> stop;
  std::string session_tag;
};

// What the program can ask of a running clipboard runtime. Dropping it stops the runtime.
class ClipboardRuntimeHandle {
 public:
  virtual ~ClipboardRuntimeHandle() = default;
  virtual bool watching() const = 0;
  // Sets the watching flag and raises the generation, also when the value does not change.
  virtual void set_watching(bool watching) = 0;
  // Asks the runtime to read the feed again.
  virtual void raise_feed_resync() = 0;
  // Stops the runtime and blocks until its listener thread has ended. Afterwards the handle
  // holds nothing.
  virtual void stop_and_wait() = 0;
};

struct ClipboardRuntime {
  std::unique_ptr<ClipboardRuntimeHandle> handle;
  std::string session_tag;
};

// The last text send, kept until it succeeds so a retry reuses its capture id.
struct PendingTextSend {
  std::string fingerprint;
  nlohmann::json body;
};

// The background services a trusted device runs, as ports: the real ones join with their own
// code; tests put fakes here.
struct BackgroundServices {
  // Runs the device-event stream until `stop` turns true or closes.
  std::function<boost::asio::awaitable<void>(shell::AppHandlePtr, network::ApiClient, std::string secret,
                                             runtime::WatchReceiver<bool> stop)>
      event_stream_task;
  // Starts the clipboard runtime on the shell's clipboard; completes once its listener is ready or
  // has failed.
  std::function<boost::asio::awaitable<Result<std::unique_ptr<ClipboardRuntimeHandle>>>(
      platform::win32::Win32Api&, network::ApiClient, std::string secret, std::string device_id)>
      start_clipboard_runtime;
};

// The program's one piece of shared state. Each part has its own asynchronous mutex; code holds
// one part at a time.
struct AppState {
  AppState(session::DeviceSession restored, network::ApiClient client, std::shared_ptr<platform::CredentialStore> store,
           BackgroundServices background, std::shared_ptr<platform::FileDialogs> file_dialogs = nullptr)
      : session(std::move(restored)),
        api(std::move(client)),
        credentials(std::move(store)),
        services(std::move(background)),
        dialogs(std::move(file_dialogs)) {}

  runtime::Guarded<session::DeviceSession> session;
  const network::ApiClient api;
  runtime::Guarded<std::optional<EventStreamHandle>> event_stream;
  runtime::Guarded<std::optional<PendingTextSend>> pending_text_send;
  runtime::Guarded<files::FileSourceRegistry> file_sources;
  runtime::Guarded<std::optional<ClipboardRuntime>> clipboard_runtime;

  const std::shared_ptr<platform::CredentialStore> credentials;
  const BackgroundServices services;
  // The system's open and save dialogs; blocking, so only ever called on a blocking thread.
  const std::shared_ptr<platform::FileDialogs> dialogs;
};

struct CoreOptions {
  std::string base_url;
  std::shared_ptr<platform::CredentialStore> store;
  std::shared_ptr<network::HttpTransport> http;  // the system's when empty
  BackgroundServices services;
  std::shared_ptr<platform::FileDialogs> dialogs;
};

// Restores the stored session (a failure or an empty store gives the empty session, silently),
// builds the API client and AppState, and registers it with the shell's managed state.
Result<std::shared_ptr<AppState>> install_app_state(const shell::AppHandlePtr& app, CoreOptions options);

// AppState as registered; present from setup on.
std::shared_ptr<AppState> app_state(const shell::AppHandlePtr& app);

}  // namespace lindevar::app
