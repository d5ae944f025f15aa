#include "core/service_life.hpp"

#include "core/page_events.hpp"
#include "platform/crypto.hpp"
#include "runtime/spawn.hpp"

namespace lindevar::core {

namespace asio = boost::asio;

namespace {

struct TrustedSession {
  std::string secret;
  std::string device_id;
};

std::optional<TrustedSession> trusted(const session::DeviceSession& session) {
  if (!session.secret || session::status_snapshot(session, session::kPlatform).status != "trusted") {
    return std::nullopt;
  }
  return TrustedSession{*session.secret, session.device_id.value_or("")};
}

asio::awaitable<std::optional<TrustedSession>> trusted_session(AppState& state) {
  auto session = co_await state.session.lock();
  co_return trusted(*session);
}

// The trust test and the filling of a slot are two lock holds: a logout or a new pairing in
// between must not leave a service running for a session that is gone.
asio::awaitable<bool> still_serves(AppState& state, const std::string& tag) {
  auto current = co_await trusted_session(state);
  co_return current&& session_tag(current->secret) == tag;
}

}  // namespace

std::string session_tag(std::string_view secret) { return platform::to_hex(platform::sha256(secret)); }

asio::awaitable<void> ensure_event_stream(shell::AppHandlePtr app) {
  auto state = app_state(app);
  if (!state || !state->services.event_stream_task) co_return;
  auto session = co_await trusted_session(*state);
  if (!session) co_return;
  const std::string tag = session_tag(session->secret);

  std::optional<EventStreamHandle> earlier;
  std::optional<runtime::WatchReceiver<bool>> stop;
  {
    auto slot = co_await state->event_stream.lock();
    if (*slot && (*slot)->session_tag == tag) co_return;  // a stream already runs for this session
    // A stream left from an earlier session does not block this one.
    earlier = std::exchange(*slot, std::nullopt);
    auto [sender, receiver] = runtime::make_watch<bool>(false);
    *slot = EventStreamHandle{std::move(sender), tag};
    stop.emplace(std::move(receiver));
  }
  if (earlier) earlier->stop.send(true);
  earlier.reset();

  const bool serves = co_await still_serves(*state, tag);
  if (!serves) {
    auto slot = co_await state->event_stream.lock();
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
  auto state = app_state(app);
  if (!state || !state->services.start_clipboard_runtime) co_return;
  auto session = co_await trusted_session(*state);
  if (!session) co_return;
  const std::string tag = session_tag(session->secret);

  std::optional<ClipboardRuntime> earlier;
  {
    auto slot = co_await state->clipboard_runtime.lock();
    if (*slot && (*slot)->session_tag == tag) co_return;  // paused or not, it stays as it is
    // Held across the start, so readers of the slot wait for a start in progress.
    auto started =
        co_await state->services.start_clipboard_runtime(app->win32(), state->api, session->secret, session->device_id);
    if (!started) co_return;  // the slot stays as it was; the next call tries again
    earlier = std::exchange(*slot, ClipboardRuntime{std::move(*started), tag});
    (void)app->emit(kClipboardWatchingChanged, nullptr);
  }
  earlier.reset();

  const bool serves = co_await still_serves(*state, tag);
  if (!serves) {
    std::optional<ClipboardRuntime> stale;
    {
      auto slot = co_await state->clipboard_runtime.lock();
      if (*slot && (*slot)->session_tag == tag) stale = std::exchange(*slot, std::nullopt);
    }
  }
}

asio::awaitable<void> stop_event_stream(AppState& state, std::optional<std::string> session_tag) {
  std::optional<EventStreamHandle> stream;
  {
    auto slot = co_await state.event_stream.lock();
    if (*slot && (!session_tag || (*slot)->session_tag == *session_tag)) stream = std::exchange(*slot, std::nullopt);
  }
  if (stream) stream->stop.send(true);
}

asio::awaitable<void> stop_clipboard_runtime(AppState& state) {
  auto slot = co_await state.clipboard_runtime.lock();
  auto runtime = std::exchange(*slot, std::nullopt);
  if (runtime && runtime->handle) runtime->handle->stop_and_wait();
}

asio::awaitable<void> request_feed_resync(shell::AppHandlePtr app, std::optional<std::string> session_tag) {
  auto state = app_state(app);
  if (!state) co_return;
  auto slot = co_await state->clipboard_runtime.lock();
  if (!*slot || !(*slot)->handle) co_return;
  if (session_tag && (*slot)->session_tag != *session_tag) co_return;
  (*slot)->handle->raise_feed_resync();
}
}  // namespace lindevar::core
