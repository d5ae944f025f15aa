/*
 * Reads the shared session for command bodies and lends its secret to API requests. Each method
 * copies what it needs while holding a lock and lets go before it returns, so a request never runs
 * under the session lock.
 */
#include "core/session_access.hpp"

namespace lindevar::core {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> require_session_secret(AppState& state) {
  auto session = co_await state.session.lock();
  if (!session->secret) co_return fail(std::string(kDisconnected));
  co_return *session->secret;
}

asio::awaitable<Result<json::Json>> authorized_request(AppState& state, std::string method, std::string path,
                                                       std::optional<nlohmann::json> body) {
  auto secret = co_await require_session_secret(state);
  if (!secret) co_return fail(std::move(secret.error()));
  network::ApiRequest request{std::move(method), std::move(path), std::move(body), std::move(*secret), state.api};
  co_return co_await network::send_api_request(std::move(request));
}

asio::awaitable<session::StateSnapshot> current_state_snapshot(AppState& state) {
  session::StateSnapshot snapshot;
  {
    auto session = co_await state.session.lock();
    snapshot = session::status_snapshot(*session, session::kPlatform);
  }
  {
    // The clipboard slot stays locked while a runtime starts, so this may wait for that start. The
    // session lock is already released by then.
    auto runtime = co_await state.clipboard_runtime.lock();
    snapshot.clipboard_watching = *runtime && (*runtime)->handle && (*runtime)->handle->watching();
  }
  co_return snapshot;
}

}  // namespace lindevar::core
