// The Windows WebSocket transport: WinHTTP's WebSocket client, its blocking calls run on the
// blocking pool with their outcome handed to the awaiting coroutine through a channel. The
// coroutine waits only for the channel, so a cancellation or time-out releases it at once; the
// connection's handle is then closed from the coroutine's side, which ends a pending receive.
#include <algorithm>
#include <mutex>
#include <variant>
#include <vector>

#include "network/websocket.hpp"
#include "network/websocket/ws_url.hpp"
#include "network/winhttp/winhttp_support.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/timeout.hpp"
#include "util/unicode.hpp"

namespace lindevar::network {

namespace {

using winhttp::Handle;
using Kind = WebSocketItem::Kind;

// The parts WinHTTP takes; a path that is not UTF-8 cannot be handed to it.
Result<winhttp::UrlParts> winhttp_parts(const WebSocketTarget& target) {
  auto path = winhttp::widen(target.request_target);
  if (!path) return fail("invalid URL: not UTF-8");
  return winhttp::UrlParts{.secure = target.secure,
                           .host = winhttp::widen_bytes(target.host),
                           .port = target.port,
                           .path = std::move(*path),
                           .host_utf8 = target.host};
}

struct SessionHandle {
  Handle handle;
};

// The upgraded connection's handle, shared by the coroutine side and the receiving thread.
struct Socket {
  std::shared_ptr<SessionHandle> session;  // outlives the handle made from it
  std::mutex mutex;
  HINTERNET handle = nullptr;
  bool aborted = false;

  ~Socket() { abort(); }
  // Closes the handle without a close frame; a receive in progress ends with an error.
  void abort() {
    std::lock_guard lock(mutex);
    aborted = true;
    if (handle) WinHttpCloseHandle(handle);
    handle = nullptr;
  }
  // The handle for one more call, or nullptr once aborted.
  HINTERNET current() {
    std::lock_guard lock(mutex);
    return aborted ? nullptr : handle;
  }
};

// Reads one whole message, or the close frame, or the reason there is none.
WebSocketItem receive_message(Socket& socket) {
  std::string data;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    HINTERNET handle = socket.current();
    if (!handle) return {Kind::error, "the WebSocket connection was closed"};
    DWORD read = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    DWORD rc = WinHttpWebSocketReceive(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &type);
    if (rc != NO_ERROR) {
      if (!socket.current()) return {Kind::error, "the WebSocket connection was closed"};
      // The connection ended between messages without a close frame. Windows reports that as a
      // connection error, Wine as an unparsable answer; either one inside a message is an error.
      if (data.empty() && (rc == ERROR_WINHTTP_CONNECTION_ERROR || rc == ERROR_WINHTTP_INVALID_SERVER_RESPONSE)) {
        return {Kind::end, {}};
      }
      return {Kind::error, "WebSocket read failed: " + winhttp::error_text(rc)};
    }
    switch (type) {
      case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
        // Not answered: the handle is closed at once, without a close frame of ours.
        return {Kind::close, {}};
      case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
      case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
        data.append(buffer.data(), read);
        break;
      case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
        data.append(buffer.data(), read);
        // Wine passes any bytes on; the protocol makes such a message the end of the connection.
        if (!util::is_valid_utf8(data)) return {Kind::error, "WebSocket read failed: a text message that is not UTF-8"};
        return {Kind::text, std::move(data)};
      case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
        data.append(buffer.data(), read);
        return {Kind::binary, std::move(data)};
      default:
        return {Kind::error, "WebSocket read failed: an unknown frame type"};
    }
  }
}

class WinHttpConnection final : public WebSocketConnection {
 public:
  explicit WinHttpConnection(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  ~WinHttpConnection() override { socket_->abort(); }

  asio::awaitable<WebSocketItem> next() override {
    if (last_) co_return *last_;
    auto [sender, receiver] = runtime::make_unbounded_channel<WebSocketItem>();
    runtime::blocking_pool().post(
        [socket = socket_, sender = std::move(sender)]() mutable { sender.send(receive_message(*socket)); });
    std::optional<WebSocketItem> item;
    try {
      item = co_await receiver.recv();
    } catch (...) {
      // The receive left behind ends with the handle; no other may start.
      socket_->abort();
      last_ = WebSocketItem{Kind::error, "the WebSocket read was cancelled"};
      throw;
    }
    if (!item) item = WebSocketItem{Kind::error, "WebSocket read failed: the receive ended unexpectedly"};
    if (item->kind == Kind::text || item->kind == Kind::binary) co_return std::move(*item);
    // Nothing more will be read, and the server gets no goodbye.
    socket_->abort();
    last_ = std::move(*item);
    co_return *last_;
  }

 private:
  std::shared_ptr<Socket> socket_;
  std::optional<WebSocketItem> last_;
};

// What the connecting thread hands back: the upgraded socket or the failure.
using Connected = Result<std::shared_ptr<Socket>>;

Connected establish(const std::shared_ptr<SessionHandle>& session, const winhttp::UrlParts& url,
                    const std::vector<HttpHeader>& headers, WebSocketTimeouts timeouts) {
  const std::string where = url.host_utf8 + ":" + std::to_string(url.port);
  auto failed = [&](std::string what) -> Connected {
    return fail(what + " " + where + ": " + winhttp::error_text(GetLastError()));
  };
  Handle connection(WinHttpConnect(session->handle.get(), url.host.c_str(), url.port, 0));
  if (!connection) return failed("cannot connect to");
  Handle request(WinHttpOpenRequest(
      connection.get(), L"GET", url.path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      (url.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!request) return failed("cannot open a request to");
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return failed("cannot ask for a WebSocket upgrade at");
  }
  const int connect_ms = static_cast<int>(timeouts.connect.count());
  const int handshake_ms = static_cast<int>(timeouts.handshake.count());
  WinHttpSetTimeouts(request.get(), connect_ms, connect_ms, handshake_ms, handshake_ms);

  std::wstring block;
  for (const auto& h : headers) block += winhttp::widen_bytes(h.name + ": " + h.value) + L"\r\n";
  if (!WinHttpSendRequest(request.get(), block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : block.c_str(),
                          block.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return failed("the WebSocket upgrade failed at");
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return failed("the WebSocket upgrade failed at");
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    return fail("the server at " + where + " refused the WebSocket upgrade with status " + std::to_string(status));
  }
  HINTERNET upgraded = WinHttpWebSocketCompleteUpgrade(request.get(), 0);
  if (!upgraded) return failed("the WebSocket upgrade failed at");
  // Messages may be far apart: a read waits for as long as the connection lives.
  DWORD forever = 0;
  WinHttpSetOption(upgraded, WINHTTP_OPTION_RECEIVE_TIMEOUT, &forever, sizeof forever);
  auto socket = std::make_shared<Socket>();
  socket->session = session;
  socket->handle = upgraded;
  return socket;
}

class WinHttpWebSocketTransport final : public WebSocketTransport {
 public:
  WinHttpWebSocketTransport(WebSocketTimeouts timeouts, std::shared_ptr<SessionHandle> session)
      : timeouts_(timeouts), session_(std::move(session)) {}

  asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(std::string url,
                                                                        std::vector<HttpHeader> headers) override {
    const auto timeouts = timeouts_;
    auto session = session_;
    auto target = parse_websocket_url(url);
    if (!target) co_return fail(target.error());
    auto parts = winhttp_parts(*target);
    if (!parts) co_return fail(parts.error());
    if (auto checked = check_upgrade_headers(headers); !checked) co_return fail(checked.error());

    auto [sender, receiver] = runtime::make_unbounded_channel<Connected>();
    const std::string host = parts->host_utf8;
    runtime::blocking_pool().post([session, parts = std::move(*parts), headers = std::move(headers), timeouts,
                                   sender = std::move(sender)]() mutable {
      auto connected = establish(session, parts, headers, timeouts);
      // A socket nobody awaits any more (the attempt was cancelled) is closed as it goes out of scope.
      sender.send(std::move(connected));
    });

    // Name resolution and TCP, then the upgrade (TLS and HTTP), each within its own limit.
    const auto limit = timeouts.connect + 2 * timeouts.handshake;
    auto wait = receiver.recv();
    auto outcome = co_await runtime::with_timeout(limit, std::move(wait));
    if (!outcome) co_return fail("the WebSocket connection to " + host + " timed out");
    if (!*outcome) co_return fail("the WebSocket connect ended unexpectedly");
    auto& connected = **outcome;
    if (!connected) co_return fail(std::move(connected.error()));
    co_return std::unique_ptr<WebSocketConnection>(std::make_unique<WinHttpConnection>(std::move(*connected)));
  }

 private:
  WebSocketTimeouts timeouts_;
  std::shared_ptr<SessionHandle> session_;
};

}  // namespace

Result<std::shared_ptr<WebSocketTransport>> make_system_websocket_transport(WebSocketOptions options) {
  // Certificates are checked against the system's store only; WinHTTP has no per-session roots.
  auto session = std::make_shared<SessionHandle>();
  session->handle.reset(
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session->handle) return fail("WinHTTP could not start: " + winhttp::error_text(GetLastError()));
  // WinHTTP sends no pings, only keep-alive frames that no server answers: they do not tell a
  // silent server from a dead one, but a connection whose other end is gone (a lost NAT mapping,
  // a network left while asleep) fails at the next one. The system refuses less than 15 s, and
  // Wine does not know the option; either way the system's default stays.
  DWORD keepalive = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(options.timeouts.idle.count() / 2, 15'000));
  WinHttpSetOption(session->handle.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &keepalive, sizeof keepalive);
  return std::shared_ptr<WebSocketTransport>(
      std::make_shared<WinHttpWebSocketTransport>(options.timeouts, std::move(session)));
}

}  // namespace lindevar::network
