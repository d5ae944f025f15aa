/*
 * Logs the device out step by step: the service drops it first, then both background services
 * stop, then the session is cleared in memory and last in the store. A failed removal ends the
 * command before anything local has changed, so the device stays paired and logout can be called
 * again.
 */
#include "commands/logout.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/app_state.hpp"
#include "core/service_life.hpp"
#include "core/session_access.hpp"
#include "session/session_storage.hpp"
#include "util/percent.hpp"

namespace lindevar::commands {

namespace asio = boost::asio;

asio::awaitable<Result<json::Json>> logout(shell::AppHandlePtr app, const shell::Invocation&) {
  auto state = core::app_state(app);
  if (!state) co_return fail("DISCONNECTED: Device is not connected");

  session::StateSnapshot snapshot;
  {
    auto session = co_await state->session.lock();
    snapshot = session::status_snapshot(*session, session::kPlatform);
  }
  if (snapshot.status == "trusted" && snapshot.device_id) {
    auto segment = util::encode_path_segment(*snapshot.device_id);
    if (!segment) co_return fail(std::move(segment.error()));
    auto removed = co_await core::authorized_request(*state, "DELETE", "/v1/devices/" + *segment);
    // A service that no longer accepts the secret has already let the device go.
    if (!removed && !removed.error().starts_with("UNAUTHORIZED:")) co_return fail(std::move(removed.error()));
  }

  // Each service was started with its own copy of the secret, so resetting the session alone would
  // not end it.
  co_await core::stop_event_stream(*state);
  co_await core::stop_clipboard_runtime(*state);

  {
    auto session = co_await state->session.lock();
    session::reset_session(*session);
  }
  auto cleared = session::clear_stored_session(*state->credentials);
  if (!cleared) co_return fail(std::move(cleared.error()));
  co_return json::Json(nullptr);
}

}  // namespace lindevar::commands
