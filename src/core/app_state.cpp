/*
 * Builds the shared state once at setup, from the stored session and an API client, and hands it
 * to the shell, from which commands fetch it again.
 */
#include "core/app_state.hpp"

#include "session/session_storage.hpp"

namespace lindevar::core {

Result<std::shared_ptr<AppState>> install_app_state(const shell::AppHandlePtr& app, CoreOptions options) {
  if (!options.store) return fail("CREDENTIAL_STORE: no credential store");
  session::DeviceSession restored;
  {
    // A store that cannot be read counts as an empty one: the device starts unpaired.
    if (auto loaded = session::load_stored_session(*options.store); loaded && *loaded) restored = std::move(**loaded);
  }
  network::ApiClient client;
  // A transport passed in is used directly; building the system's own can fail and then ends the
  // setup.
  if (options.http) {
    client = network::new_api_client(std::move(options.base_url), std::move(options.http));
  } else {
    auto built = network::new_api_client(std::move(options.base_url));
    if (!built) return fail(std::move(built.error()));
    client = std::move(*built);
  }
  auto state = std::make_shared<AppState>(std::move(restored), std::move(client), std::move(options.store),
                                          std::move(options.services), std::move(options.dialogs));
  // Registered last, after every step that returns an error, so a failed setup leaves no state
  // behind.
  app->state().manage(state);
  return state;
}

std::shared_ptr<AppState> app_state(const shell::AppHandlePtr& app) { return app->state().get<AppState>(); }

}  // namespace lindevar::core
