/*
 * Pairs the device with a group, either by founding one or by asking to join one. Both ways first
 * record an attempt in the session and the store, then send it with the attempt's secret. Founding
 * gets its bootstrap in the answer itself, while joining gets it later, through a status call that
 * reports approval. Either bootstrap goes through the same check against the current secret, and
 * only after it is applied and stored do the background services start.
 */
#include "commands/pairing.hpp"

#include "core/app_state.hpp"
#include "core/arguments.hpp"
#include "core/service_life.hpp"
#include "core/session_access.hpp"
#include "session/session_storage.hpp"

namespace lindevar::commands {

namespace asio = boost::asio;

namespace {

// Records the attempt (or takes the one already recorded) and stores the session before anything
// is sent, so a restart goes on with the same request id and secret.
asio::awaitable<Result<session::BootstrapAttempt>> record_attempt(core::AppState& state, std::string_view name) {
  // The lock is kept until the store is written, so no other command can change the session
  // between making the attempt and saving it.
  auto session = co_await state.session.lock();
  auto attempt = session::begin_bootstrap_attempt(*session, name, session::kPlatform);
  if (!attempt) co_return fail(std::move(attempt.error()));
  if (auto stored = session::persist_session(*state.credentials, *session); !stored)
    co_return fail(std::move(stored.error()));
  co_return std::move(*attempt);
}

// Applies a bootstrap to the session, but only while the session still holds the secret the request
// was sent with: a logout or a new attempt in the meantime must not be marked trusted by a late answer.
asio::awaitable<Result<void>> apply_answer(core::AppState& state, const json::Json& bootstrap,
                                           const std::string& sent_with) {
  // Comparing, applying and storing share one lock; if it were released after the comparison, a
  // logout could slip in and its empty session would be overwritten.
  auto session = co_await state.session.lock();
  if (session->secret != sent_with) co_return fail(std::string(core::kDisconnected));
  if (auto applied = session::apply_bootstrap(*session, bootstrap); !applied) co_return applied;
  co_return session::persist_session(*state.credentials, *session);
}

asio::awaitable<void> start_background_services(shell::AppHandlePtr app) {
  co_await core::ensure_event_stream(app);
  co_await core::ensure_clipboard_watcher(app);
}

}  // namespace

asio::awaitable<Result<json::Json>> create_group(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto name = core::required_string(call, "name");
  if (!name) co_return fail(std::move(name.error()));
  auto state = core::app_state(app);
  auto attempt = co_await record_attempt(*state, *name);
  if (!attempt) co_return fail(std::move(attempt.error()));

  // Name and platform are taken from the attempt, not from the arguments, so the body agrees with
  // what was stored under this request id.
  nlohmann::json body = {{"name", attempt->name}, {"platform", attempt->platform}, {"requestId", attempt->request_id}};
  // The secret is copied into the request, not moved, because apply_answer compares against it
  // afterwards.
  network::ApiRequest request{"POST", "/v1/groups", std::move(body), attempt->secret, state->api};
  auto data = co_await network::send_api_request(std::move(request));
  if (!data) co_return fail(std::move(data.error()));

  // If this fails, the group may already exist on the service, yet this command reports the error
  // and starts no services.
  auto applied = co_await apply_answer(*state, *data, attempt->secret);
  if (!applied) co_return fail(std::move(applied.error()));
  co_await start_background_services(app);
  co_return std::move(*data);
}

asio::awaitable<Result<json::Json>> join_group(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto code = core::required_string(call, "code");
  if (!code) co_return fail(std::move(code.error()));
  auto name = core::required_string(call, "name");
  if (!name) co_return fail(std::move(name.error()));
  auto state = core::app_state(app);
  auto attempt = co_await record_attempt(*state, *name);
  if (!attempt) co_return fail(std::move(attempt.error()));

  nlohmann::json body = {{"code", std::move(*code)},
                         {"name", attempt->name},
                         {"platform", attempt->platform},
                         {"requestId", attempt->request_id}};
  network::ApiRequest request{"POST", "/v1/pairing-requests", std::move(body), attempt->secret, state->api};
  // The answer goes back as it came and the session is left alone: a join brings no trust until
  // pairing_status sees the approval.
  co_return co_await network::send_api_request(std::move(request));
}

asio::awaitable<Result<json::Json>> pairing_status(shell::AppHandlePtr app, const shell::Invocation&) {
  auto state = core::app_state(app);
  auto secret = co_await core::require_session_secret(*state);
  if (!secret) co_return fail(std::move(secret.error()));
  network::ApiRequest request{"GET", "/v1/pairing-requests/self", std::nullopt, *secret, state->api};
  auto data = co_await network::send_api_request(std::move(request));
  if (!data) co_return fail(std::move(data.error()));

  if (data->is_object()) {
    const auto status = data->find("status");
    const auto bootstrap = data->find("bootstrap");
    // Any other answer, such as another status or an approval without a bootstrap, is handed to
    // the caller unchanged and leaves the session as it was.
    if (status != data->end() && status->is_string() && *status == "approved" && bootstrap != data->end()) {
      auto applied = co_await apply_answer(*state, *bootstrap, *secret);
      if (!applied) co_return fail(std::move(applied.error()));
      co_await start_background_services(app);
    }
  }
  co_return std::move(*data);
}

}  // namespace lindevar::commands
