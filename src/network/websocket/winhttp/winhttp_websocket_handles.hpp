#pragma once

// One WebSocket connection's WinHTTP handles, in WinHTTP's asynchronous mode.
//
// WinHTTP reuses handle values at once, so a call made with a value that another thread has just
// closed may land on another connection's handle; and closing a handle under a synchronous call is
// a race the documentation forbids (Wine does not even end the call). Here every call with one of
// the connection's handles, closing included, is made under one lock and only while the handle is
// open. In asynchronous mode no call waits for the network: a receive only starts, its outcome
// comes through the status callback, and closing the handle cancels it. So the lock is never held
// for long, closing never happens under a call, and a dropped or cancelled connection is closed at
// once. The callback never takes the lock, because WinHTTP may call it from inside a call.
// Blocking receives bounded by a time-out would not do: the documentation promises no receive
// after a timed-out one, and Wine refuses a receive time-out on a WebSocket handle.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/websocket.hpp"
#include "network/winhttp/winhttp_support.hpp"
#include "runtime/channel.hpp"

namespace lindevar::network::winhttp {

// The WinHTTP functions the handles are used through: the system's, or a test's.
struct WebSocketCalls {
  std::function<DWORD(HINTERNET, void*, DWORD)> receive = [](HINTERNET socket, void* buffer, DWORD size) {
    return WinHttpWebSocketReceive(socket, buffer, size, nullptr, nullptr);
  };
  std::function<HINTERNET(HINTERNET, DWORD_PTR)> complete_upgrade = WinHttpWebSocketCompleteUpgrade;
  std::function<BOOL(HINTERNET, DWORD, void*, DWORD)> set_option = WinHttpSetOption;
  std::function<BOOL(HINTERNET)> close = WinHttpCloseHandle;
};

// The outcome of one operation: its error, or what a receive brought.
struct Completion {
  DWORD error = NO_ERROR;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
  std::string data;
};

// The status callback of the session the handles come from (WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS
// and WINHTTP_CALLBACK_FLAG_HANDLES).
void CALLBACK websocket_status_callback(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length);

class WebSocketHandles : public std::enable_shared_from_this<WebSocketHandles> {
 public:
  // `session`, their parent, is let go once they are closed (never from inside a callback).
  static std::shared_ptr<WebSocketHandles> create(WebSocketCalls calls = {}, std::shared_ptr<const void> session = {});

  // Takes over a connection handle and its upgrade request, which gets these handles as its
  // context. An error code (and both closed) when that fails.
  DWORD adopt(HINTERNET connection, HINTERNET request);
  // Calls `call(handle, context)` with the request (after the upgrade, the WebSocket) handle; it
  // returns a BOOL, as WinHTTP's functions do. NO_ERROR, the call's error, or ERROR_INVALID_HANDLE
  // without calling once the handles are closed.
  template <class Call>
  DWORD call(Call&& function) {
    std::lock_guard lock(mutex_);
    if (!current_) return ERROR_INVALID_HANDLE;
    if (function(current_, context_)) return NO_ERROR;
    const DWORD code = GetLastError();
    return code == NO_ERROR ? ERROR_WINHTTP_INTERNAL_ERROR : code;
  }
  // Trades the answered request for its WebSocket handle.
  DWORD complete_upgrade();
  // Starts receiving one piece of a message; its completion follows.
  DWORD start_receive();
  // The next completion, in the order the operations ended.
  boost::asio::awaitable<std::optional<Completion>> next_completion();
  // Closes every handle without a close frame; a pending operation ends with an error. Idempotent.
  void close();

  // From the status callback.
  void report(DWORD status, void* info, DWORD length);

 private:
  WebSocketHandles(WebSocketCalls calls, std::shared_ptr<const void> session);
  DWORD_PTR new_context();

  WebSocketCalls calls_;
  std::shared_ptr<const void> session_;
  std::optional<runtime::ChannelSender<Completion>> sender_;
  std::optional<runtime::ChannelReceiver<Completion>> receiver_;
  std::vector<char> buffer_;  // a receive's bytes land here; kept as long as any handle
  std::mutex mutex_;
  bool closed_ = false;
  HINTERNET connection_ = nullptr;
  HINTERNET current_ = nullptr;
  DWORD_PTR context_ = 0;
};

// The connection over upgraded handles. Dropping it, or cancelling a pending next(), closes them.
std::unique_ptr<WebSocketConnection> make_winhttp_connection(std::shared_ptr<WebSocketHandles> handles);

}  // namespace lindevar::network::winhttp
