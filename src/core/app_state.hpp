#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/background_services.hpp"
#include "core/file_sources.hpp"
#include "network/api_client.hpp"
#include "platform/credential_store.hpp"
#include "runtime/async_mutex.hpp"
#include "session/device_session.hpp"
#include "shell/shell.hpp"

namespace lindevar::platform {
class FileDialogs;
}

namespace lindevar::core {

// The last text send, kept until it succeeds so a retry reuses its capture id.
struct PendingTextSend {
  std::string fingerprint;
  nlohmann::json body;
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
  runtime::Guarded<FileSourceRegistry> file_sources;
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

}  // namespace lindevar::core
