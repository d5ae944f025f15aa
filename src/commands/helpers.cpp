/*
 * Ties the background services to the device session. The event stream and the clipboard runtime
 * each have a locked slot that records the tag of the session they serve; the ensure functions
 * fill a slot for a trusted session, replace one left from another session, and check the trust
 * again afterwards. The stop functions empty the slots. Session data is copied out under its lock,
 * so that lock is not held while a request or a service start is in progress.
 */
#include "commands/helpers.hpp"

#include "runtime/spawn.hpp"

namespace lindevar::commands {

namespace asio = boost::asio;

namespace {

struct TrustedSession {
  std::string secret;
  std::string device_id;
};

// Requires both a stored secret and the status "trusted"; a secret alone, as the first test shows,
// is not enough. A missing device id becomes an empty string and does not fail the test.
std::optional<TrustedSession> trusted(const session::DeviceSession& session) {
  if (!session.secret || session::status_snapshot(session, session::kPlatform).status != "trusted") {
    return std::nullopt;
  }
  return TrustedSession{*session.secret, session.device_id.value_or("")};
}

asio::awaitable<std::optional<TrustedSession>> trusted_session(app::AppState& state) {
  auto session = co_await state.session.lock();
  co_return trusted(*session);
}

// The trust test and the filling of a slot are two lock holds: a logout or a new pairing in
// between must not leave a service running for a session that is gone.
asio::awaitable<bool> still_serves(app::AppState& state, const std::string& tag) {
  auto current = co_await trusted_session(state);
  co_return current&& app::session_tag(current->secret) == tag;
}

}  // namespace

// Asks only for a secret, not for the trusted status that the background services need.
asio::awaitable<Result<std::string>> require_session_secret(app::AppState& state) {
  auto session = co_await state.session.lock();
  if (!session->secret) co_return fail(std::string(kDisconnected));
  co_return *session->secret;
}

asio::awaitable<Result<json::Json>> authorized_request(app::AppState& state, std::string method, std::string path,
                                                       std::optional<nlohmann::json> body) {
  // Returns a copy and releases the session lock, so other users of the session need not wait for
  // the network.
  auto secret = co_await require_session_secret(state);
  if (!secret) co_return fail(std::move(secret.error()));
  network::ApiRequest request{std::move(method), std::move(path), std::move(body), std::move(*secret), state.api};
  co_return co_await network::send_api_request(std::move(request));
}

asio::awaitable<void> ensure_event_stream(shell::AppHandlePtr app) {
  auto state = app::app_state(app);
  if (!state || !state->services.event_stream_task) co_return;
  auto session = co_await trusted_session(*state);
  if (!session) co_return;
  const std::string tag = app::session_tag(session->secret);

  std::optional<app::EventStreamHandle> earlier;
  std::optional<runtime::WatchReceiver<bool>> stop;
  {
    auto slot = co_await state->event_stream.lock();
    // The slot is filled before the stream is started, so a second call for the same session stops
    // here instead of starting another stream.
    if (*slot && (*slot)->session_tag == tag) co_return;  // a stream already runs for this session
    // A stream left from an earlier session does not block this one.
    earlier = std::exchange(*slot, std::nullopt);
    auto [sender, receiver] = runtime::make_watch<bool>(false);
    *slot = app::EventStreamHandle{std::move(sender), tag};
    stop.emplace(std::move(receiver));
  }
  // The earlier stream is told to stop after the slot's lock has been released.
  if (earlier) earlier->stop.send(true);
  earlier.reset();

  const bool serves = co_await still_serves(*state, tag);
  if (!serves) {
    auto slot = co_await state->event_stream.lock();
    // The tag is compared again because the slot may have been emptied or given to another session
    // since; only this session's handle is removed.
    if (*slot && (*slot)->session_tag == tag) {
      (*slot)->stop.send(true);
      slot->reset();
    }
    co_return;
  }
  runtime::spawn_detached(app->executor(),
                          state->services.event_stream_task(app, state->api, std::move(session->secret), *stop));
}

asio::awaitable<void> ensure_clipboard_watcher(shell::AppHandlePtr app) {
  auto state = app::app_state(app);
  if (!state || !state->services.start_clipboard_runtime) co_return;
  auto session = co_await trusted_session(*state);
  if (!session) co_return;
  const std::string tag = app::session_tag(session->secret);

  // Declared outside the lock's scope so that the replaced runtime is destroyed after the slot is
  // free again.
  std::optional<app::ClipboardRuntime> earlier;
  {
    auto slot = co_await state->clipboard_runtime.lock();
    if (*slot && (*slot)->session_tag == tag) co_return;  // paused or not, it stays as it is
    // Held across the start, so readers of the slot wait for a start in progress.
    auto started =
        co_await state->services.start_clipboard_runtime(app->win32(), state->api, session->secret, session->device_id);
    // Nothing has been taken out of the slot yet, so an earlier runtime remains in place after a
    // failed start.
    if (!started) co_return;  // the slot stays as it was; the next call tries again
    earlier = std::exchange(*slot, app::ClipboardRuntime{std::move(*started), tag});
    (void)app->emit(kClipboardWatchingChanged, nullptr);
  }
  earlier.reset();

  const bool serves = co_await still_serves(*state, tag);
  if (!serves) {
    // Moved out under the lock but destroyed after it, like `earlier` above.
    std::optional<app::ClipboardRuntime> stale;
    {
      auto slot = co_await state->clipboard_runtime.lock();
      if (*slot && (*slot)->session_tag == tag) stale = std::exchange(*slot, std::nullopt);
    }
  }
}

asio::awaitable<void> stop_event_stream(app::AppState& state, std::optional<std::string> session_tag) {
  std::optional<app::EventStreamHandle> stream;
  {
    auto slot = co_await state.event_stream.lock();
    // Without a tag whichever stream is there is stopped. With one, a late stop meant for an old
    // session leaves the stream of a newer session running.
    if (*slot && (!session_tag || (*slot)->session_tag == *session_tag)) stream = std::exchange(*slot, std::nullopt);
  }
  if (stream) stream->stop.send(true);
}

asio::awaitable<void> stop_clipboard_runtime(app::AppState& state) {
  auto slot = co_await state.clipboard_runtime.lock();
  auto runtime = std::exchange(*slot, std::nullopt);
  // The slot stays locked until the runtime has stopped, so ensure_clipboard_watcher cannot start
  // a new one while the old one is still ending.
  if (runtime && runtime->handle) runtime->handle->stop_and_wait();
}

asio::awaitable<void> request_feed_resync(shell::AppHandlePtr app, std::optional<std::string> session_tag) {
  auto state = app::app_state(app);
  if (!state) co_return;
  auto slot = co_await state->clipboard_runtime.lock();
  if (!*slot || !(*slot)->handle) co_return;
  // A request tagged for another session is dropped; without a tag the current runtime gets it.
  if (session_tag && (*slot)->session_tag != *session_tag) co_return;
  (*slot)->handle->raise_feed_resync();
}

// Takes the two locks one after the other, never both at once, so it adds no lock order for other
// code to respect.
asio::awaitable<session::StateSnapshot> current_state_snapshot(app::AppState& state) {
  session::StateSnapshot snapshot;
  {
    auto session = co_await state.session.lock();
    snapshot = session::status_snapshot(*session, session::kPlatform);
  }
  {
    auto runtime = co_await state.clipboard_runtime.lock();
    // False for an empty slot or a missing handle, as well as for a runtime that is not watching.
    snapshot.clipboard_watching = *runtime && (*runtime)->handle && (*runtime)->handle->watching();
  }
  co_return snapshot;
}

}  // namespace lindevar::commands
