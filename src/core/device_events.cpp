#include "core/device_events.hpp"

#include <utility>

#include "core/app_state.hpp"
#include "core/page_events.hpp"
#include "core/service_life.hpp"
#include "runtime/spawn.hpp"
#include "session/session_storage.hpp"

namespace lindevar::core {

namespace asio = boost::asio;

namespace {

std::optional<std::string> type_of(const json::Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("type");
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void dispatch_device_event(const shell::AppHandlePtr& app, const std::string& session_tag,
                           std::optional<json::Json> event) {
  try {
    json::Json value = event ? std::move(*event) : json::Json{{"type", "reconnected"}};
    const auto type = type_of(value);
    if (type == "reconnected" || type == "feed.changed") {
      runtime::spawn_detached(app->executor(), request_feed_resync(app, session_tag));
    } else if (type == "session.revoked") {
      // Forwarded by the handler once its work is done, not as received.
      runtime::spawn_detached(app->executor(), handle_session_revoked(app, session_tag));
      return;
    }
    (void)app->emit(kDeviceEvent, std::move(value));
  } catch (...) {
  }
}

asio::awaitable<void> handle_session_revoked(shell::AppHandlePtr app, std::string tag) {
  auto state = app_state(app);
  if (!state) co_return;
  {
    auto session = co_await state->session.lock();
    // A stream of an earlier session must not mark the current one.
    if (!session->secret || session_tag(*session->secret) != tag) co_return;
    session->revoked = true;
    (void)session::persist_session(*state->credentials, *session);  // the flag stays set in memory
  }
  co_await stop_clipboard_runtime(*state);
  // The stream would otherwise go on with a secret the service no longer accepts.
  std::optional<std::string> stream_of = tag;  // named: g++ 12 miscopies temporaries into coroutines
  co_await stop_event_stream(*state, std::move(stream_of));
  (void)app->emit(kDeviceEvent, json::Json{{"type", "session.revoked"}});
}

asio::awaitable<void> event_stream_task(shell::AppHandlePtr app, network::ApiClient api, std::string secret,
                                        runtime::WatchReceiver<bool> stop, network::EventStreamOptions options) {
  const std::string tag = session_tag(secret);
  runtime::WatchReceiver<bool> mine = stop;
  network::EventDispatcher dispatch = [app, tag](std::optional<json::Json> event) {
    dispatch_device_event(app, tag, std::move(event));
  };
  co_await network::run_event_stream(std::move(api), std::move(secret), std::move(stop), std::move(dispatch),
                                     std::move(options));
  auto state = app_state(app);
  if (!state) co_return;
  std::optional<EventStreamHandle> own;
  {
    auto slot = co_await state->event_stream.lock();
    // A newer stream's handle stays where it is.
    if (*slot && (*slot)->stop.feeds(mine)) own = std::exchange(*slot, std::nullopt);
  }
}

}  // namespace lindevar::core
