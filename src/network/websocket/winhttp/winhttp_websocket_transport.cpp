// The Windows WebSocket transport: WinHTTP's WebSocket client in asynchronous mode. No call waits
// for the network; each operation's outcome reaches the awaiting coroutine through the session's
// status callback, so a cancellation or time-out releases the coroutine at once, and closing the
// connection's handles ends whatever is pending (winhttp_websocket_handles.hpp says why).
#include <algorithm>
#include <vector>

#include "network/websocket.hpp"
#include "network/websocket/winhttp/winhttp_websocket_handles.hpp"
#include "network/websocket/ws_url.hpp"
#include "network/winhttp/winhttp_support.hpp"
#include "runtime/timeout.hpp"

namespace lindevar::network {

namespace {

using winhttp::Handle;
using winhttp::WebSocketHandles;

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

// The outcome of the operation under way on `handles`.
asio::awaitable<DWORD> finished(WebSocketHandles& handles) {
  auto done = co_await handles.next_completion();
  co_return done ? done->error : ERROR_WINHTTP_INTERNAL_ERROR;
}

// Sends the upgrade request on `handles` and, once the server agreed, trades it for the WebSocket.
asio::awaitable<Result<void>> upgrade(WebSocketHandles& handles, HINTERNET session, const winhttp::UrlParts& url,
                                      const std::vector<HttpHeader>& headers, WebSocketTimeouts timeouts) {
  const std::string where = url.host_utf8 + ":" + std::to_string(url.port);
  auto failed = [&](const char* what, DWORD code) -> Result<void> {
    return fail(std::string(what) + " " + where + ": " + winhttp::error_text(code));
  };
  HINTERNET connection = WinHttpConnect(session, url.host.c_str(), url.port, 0);
  if (!connection) co_return failed("cannot connect to", GetLastError());
  HINTERNET request = WinHttpOpenRequest(
      connection, L"GET", url.path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      (url.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (!request) {
    const DWORD code = GetLastError();
    WinHttpCloseHandle(connection);
    co_return failed("cannot open a request to", code);
  }
  if (DWORD code = handles.adopt(connection, request)) co_return failed("cannot open a request to", code);

  if (DWORD code = handles.call([](HINTERNET request, DWORD_PTR) {
        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
        return WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0);
      })) {
    co_return failed("cannot ask for a WebSocket upgrade at", code);
  }
  const int connect_ms = static_cast<int>(timeouts.connect.count());
  const int handshake_ms = static_cast<int>(timeouts.handshake.count());
  handles.call([&](HINTERNET request, DWORD_PTR) {
    return WinHttpSetTimeouts(request, connect_ms, connect_ms, handshake_ms, handshake_ms);
  });

  std::wstring block;
  for (const auto& h : headers) block += winhttp::widen_bytes(h.name + ": " + h.value) + L"\r\n";
  DWORD code = handles.call([&](HINTERNET request, DWORD_PTR context) {
    return WinHttpSendRequest(request, block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : block.c_str(),
                              block.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, context);
  });
  if (code == NO_ERROR) code = co_await finished(handles);
  if (code == NO_ERROR) {
    code = handles.call([](HINTERNET request, DWORD_PTR) { return WinHttpReceiveResponse(request, nullptr); });
  }
  if (code == NO_ERROR) code = co_await finished(handles);
  if (code != NO_ERROR) co_return failed("the WebSocket upgrade failed at", code);
  DWORD status = 0;
  handles.call([&](HINTERNET request, DWORD_PTR) {
    DWORD size = sizeof status;
    return WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  });
  if (status != 101) {
    co_return fail("the server at " + where + " refused the WebSocket upgrade with status " + std::to_string(status));
  }
  if (DWORD code = handles.complete_upgrade()) co_return failed("the WebSocket upgrade failed at", code);
  co_return Result<void>{};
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

    auto handles = WebSocketHandles::create({}, session);
    // Owns the handles from here: a failure, a time-out or a cancellation closes them.
    auto connection = winhttp::make_winhttp_connection(handles);
    // Name resolution and TCP, then the upgrade (TLS and HTTP), each within its own limit.
    const auto limit = timeouts.connect + 2 * timeouts.handshake;
    auto upgraded = co_await runtime::with_timeout(
        limit, upgrade(*handles, session->handle.get(), *parts, headers, timeouts));
    if (!upgraded) co_return fail("the WebSocket connection to " + parts->host_utf8 + " timed out");
    if (!*upgraded) co_return fail(std::move(upgraded->error()));
    co_return std::move(connection);
  }

 private:
  WebSocketTimeouts timeouts_;
  std::shared_ptr<SessionHandle> session_;
};

}  // namespace

Result<std::shared_ptr<WebSocketTransport>> make_system_websocket_transport(WebSocketOptions options) {
  // Certificates are checked against the system's store only; WinHTTP has no per-session roots.
  auto session = std::make_shared<SessionHandle>();
  session->handle.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session->handle) return fail("WinHTTP could not start: " + winhttp::error_text(GetLastError()));
  // Every handle made from the session reports here; HANDLE_CLOSING frees each one's context.
  if (WinHttpSetStatusCallback(session->handle.get(), winhttp::websocket_status_callback,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail("WinHTTP could not start: " + winhttp::error_text(GetLastError()));
  }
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
