#include "network/event_stream.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "runtime/first_of.hpp"
#include "runtime/sleep.hpp"

namespace lindevar::network {

namespace asio = boost::asio;

namespace {

// Returns once the flag is true or every sender is gone. A change back to false is waited
// through: only a stop ends the wait.
asio::awaitable<bool> stop_raised(runtime::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow()) co_return true;
    // Named first: g++ 12 mishandles a co_await inside a condition when the frame is destroyed
    // before it has started (it deadlocks on the receiver's lock).
    const bool fresh = co_await stop.changed();
    if (!fresh) co_return true;
  }
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != 9) || byte == 127;
  });
}

asio::awaitable<bool> pause(const EventStreamOptions& options, std::chrono::seconds delay) {
  if (options.sleep) {
    co_await options.sleep(delay);
  } else {
    co_await runtime::sleep(delay);
  }
  co_return true;
}

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(std::shared_ptr<WebSocketTransport> transport,
                                                                      std::string url, std::string authorization) {
  std::vector<HttpHeader> headers{{"Authorization", std::move(authorization)}};
  co_return co_await transport->connect(std::move(url), std::move(headers));
}

asio::awaitable<WebSocketItem> next_item(WebSocketConnection& connection) { co_return co_await connection.next(); }

}  // namespace

std::string events_url(std::string_view base_url) {
  std::string url;
  if (base_url.starts_with("https://")) {
    url = "wss://" + std::string(base_url.substr(8));
  } else if (base_url.starts_with("http://")) {
    url = "ws://" + std::string(base_url.substr(7));
  } else {
    url = std::string(base_url);
  }
  url += kEventsPath;
  return url;
}

std::chrono::seconds reconnect_delay(std::uint32_t failure_count) {
  const auto exponent = std::min(failure_count, RECONNECT_MAX_DOUBLINGS);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, RECONNECT_DELAY_CAP_SECONDS));
}

std::optional<json::Json> parse_event_text(std::string_view text) {
  auto parsed = json::parse_document(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

asio::awaitable<ConnectionOutcome> run_event_connection(const ApiClient& api, const std::string& secret,
                                                        runtime::WatchReceiver<bool>& stop,
                                                        const EventDispatcher& dispatch,
                                                        const EventStreamOptions& options) {
  if (!options.transport) co_return ConnectionOutcome::failed;
  std::string authorization = "Bearer " + secret;
  if (!valid_header_value(authorization)) co_return ConnectionOutcome::failed;

  std::unique_ptr<WebSocketConnection> connection;
  try {
    // A stop ends a connection attempt at once rather than after it.
    auto stop_wait = stop_raised(stop);
    auto attempt = connect(options.transport, events_url(api.base_url), authorization);
    auto raced = co_await runtime::first_of(std::move(stop_wait), std::move(attempt));
    if (raced.index() == 0) co_return ConnectionOutcome::stopped;
    auto& connected = std::get<1>(raced);
    if (!connected) co_return ConnectionOutcome::failed;
    connection = std::move(*connected);
  } catch (const std::exception&) {
    co_return ConnectionOutcome::failed;
  }

  dispatch(std::nullopt);
  for (;;) {
    WebSocketItem item;
    try {
      auto stop_wait = stop_raised(stop);
      auto read = next_item(*connection);
      auto raced = co_await runtime::first_of(std::move(stop_wait), std::move(read));
      // Dropping the connection on the way out closes it without a close frame.
      if (raced.index() == 0) co_return ConnectionOutcome::stopped;
      item = std::move(std::get<1>(raced));
    } catch (const std::exception&) {
      co_return ConnectionOutcome::failed;
    }
    switch (item.kind) {
      case WebSocketItem::Kind::text:
        if (auto event = parse_event_text(item.data)) dispatch(std::move(*event));
        break;
      case WebSocketItem::Kind::binary:
        break;
      case WebSocketItem::Kind::close:
      case WebSocketItem::Kind::end:
      case WebSocketItem::Kind::error:
        co_return ConnectionOutcome::failed;
    }
  }
}

asio::awaitable<void> run_event_stream(ApiClient api, std::string secret, runtime::WatchReceiver<bool> stop,
                                       EventDispatcher dispatch, EventStreamOptions options) {
  std::uint32_t failure_count = 0;
  for (;;) {
    if (stop.borrow()) co_return;
    const auto outcome = co_await run_event_connection(api, secret, stop, dispatch, options);
    if (stop.borrow() || outcome == ConnectionOutcome::stopped) co_return;
    // Never set back: a connection that was made and then lost is one more failure.
    if (failure_count < std::numeric_limits<std::uint32_t>::max()) ++failure_count;
    try {
      auto stop_wait = stop_raised(stop);
      auto wait = pause(options, reconnect_delay(failure_count));
      auto raced = co_await runtime::first_of(std::move(stop_wait), std::move(wait));
      if (raced.index() == 0) co_return;
    } catch (const std::exception&) {
      co_return;
    }
  }
}

}  // namespace lindevar::network
