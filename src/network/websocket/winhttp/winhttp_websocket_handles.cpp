#include "network/websocket/winhttp/winhttp_websocket_handles.hpp"

#include <algorithm>
#include <utility>

#include "util/unicode.hpp"

namespace lindevar::network::winhttp {

namespace {

namespace asio = boost::asio;
using Kind = WebSocketItem::Kind;

constexpr std::size_t kPieceSize = 64 * 1024;

// A handle's context: one reference to its handles, dropped with the handle's last callback.
using Context = std::shared_ptr<WebSocketHandles>;

void forget(DWORD_PTR context) { delete reinterpret_cast<Context*>(context); }

DWORD last_error() {
  const DWORD code = GetLastError();
  return code == NO_ERROR ? ERROR_WINHTTP_INTERNAL_ERROR : code;
}

class WinHttpConnection final : public WebSocketConnection {
 public:
  explicit WinHttpConnection(std::shared_ptr<WebSocketHandles> handles) : handles_(std::move(handles)) {}
  ~WinHttpConnection() override { handles_->close(); }

  asio::awaitable<WebSocketItem> next() override {
    if (last_) co_return *last_;
    std::optional<WebSocketItem> item;
    try {
      item = co_await receive_message();
    } catch (...) {
      // Closing cancels the receive left behind.
      handles_->close();
      last_ = WebSocketItem{Kind::error, "the WebSocket read was cancelled"};
      throw;
    }
    if (item->kind == Kind::text || item->kind == Kind::binary) co_return std::move(*item);
    // Nothing more will be read, and the server gets no goodbye.
    handles_->close();
    last_ = std::move(*item);
    co_return *last_;
  }

 private:
  // Reads one whole message, or the close frame, or the reason there is none.
  asio::awaitable<WebSocketItem> receive_message() {
    std::string data;
    for (;;) {
      std::optional<Completion> piece = Completion{.error = handles_->start_receive()};
      if (piece->error == NO_ERROR) piece = co_await handles_->next_completion();
      if (!piece) co_return WebSocketItem{Kind::error, "WebSocket read failed: the receive ended unexpectedly"};
      if (piece->error != NO_ERROR) {
        // The connection ended between messages without a close frame. Windows reports that as a
        // connection error, Wine as an unparsable answer; either one inside a message is an error.
        const DWORD code = piece->error;
        if (data.empty() && (code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE)) {
          co_return WebSocketItem{Kind::end, {}};
        }
        co_return WebSocketItem{Kind::error, "WebSocket read failed: " + error_text(code)};
      }
      data += piece->data;
      switch (piece->type) {
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
          // Not answered: the handle is closed at once, without a close frame of ours.
          co_return WebSocketItem{Kind::close, {}};
        case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
          break;
        case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
          // Wine passes any bytes on; the protocol makes such a message the end of the connection.
          if (!util::is_valid_utf8(data)) {
            co_return WebSocketItem{Kind::error, "WebSocket read failed: a text message that is not UTF-8"};
          }
          co_return WebSocketItem{Kind::text, std::move(data)};
        case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
          co_return WebSocketItem{Kind::binary, std::move(data)};
        default:
          co_return WebSocketItem{Kind::error, "WebSocket read failed: an unknown frame type"};
      }
    }
  }

  std::shared_ptr<WebSocketHandles> handles_;
  std::optional<WebSocketItem> last_;
};

}  // namespace

void CALLBACK websocket_status_callback(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (!context) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) return forget(context);
  (*reinterpret_cast<Context*>(context))->report(status, info, length);
}

std::shared_ptr<WebSocketHandles> WebSocketHandles::create(WebSocketCalls calls, std::shared_ptr<const void> session) {
  return std::shared_ptr<WebSocketHandles>(new WebSocketHandles(std::move(calls), std::move(session)));
}

WebSocketHandles::WebSocketHandles(WebSocketCalls calls, std::shared_ptr<const void> session)
    : calls_(std::move(calls)), session_(std::move(session)), buffer_(kPieceSize) {
  auto [sender, receiver] = runtime::make_unbounded_channel<Completion>();
  sender_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
}

DWORD_PTR WebSocketHandles::new_context() { return reinterpret_cast<DWORD_PTR>(new Context(shared_from_this())); }

DWORD WebSocketHandles::adopt(HINTERNET connection, HINTERNET request) {
  DWORD code = ERROR_INVALID_HANDLE;
  {
    std::lock_guard lock(mutex_);
    connection_ = connection;
    current_ = request;
    if (!closed_) {
      DWORD_PTR context = new_context();
      if (calls_.set_option(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        context_ = context;
        code = NO_ERROR;
      } else {
        code = last_error();
        forget(context);
      }
    }
  }
  if (code != NO_ERROR) close();
  return code;
}

DWORD WebSocketHandles::complete_upgrade() {
  std::lock_guard lock(mutex_);
  if (!current_) return ERROR_INVALID_HANDLE;
  const DWORD_PTR context = new_context();
  HINTERNET socket = calls_.complete_upgrade(current_, context);
  if (!socket) {
    const DWORD code = last_error();
    forget(context);
    return code;
  }
  // The request is done with; its context goes with its last callback. The connection handle is
  // the WebSocket's parent and stays until it is closed.
  calls_.close(current_);
  current_ = socket;
  context_ = context;
  // Messages may be far apart: a receive waits for as long as the connection lives.
  DWORD forever = 0;
  calls_.set_option(socket, WINHTTP_OPTION_RECEIVE_TIMEOUT, &forever, sizeof forever);
  return NO_ERROR;
}

DWORD WebSocketHandles::start_receive() {
  std::lock_guard lock(mutex_);
  if (!current_) return ERROR_INVALID_HANDLE;
  return calls_.receive(current_, buffer_.data(), static_cast<DWORD>(buffer_.size()));
}

asio::awaitable<std::optional<Completion>> WebSocketHandles::next_completion() { return receiver_->recv(); }

void WebSocketHandles::close() {
  std::shared_ptr<const void> session;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (current_) calls_.close(current_);
    if (connection_) calls_.close(connection_);
    current_ = connection_ = nullptr;
    context_ = 0;
    session = std::move(session_);
  }
  // The session goes after its children, and never from inside a callback.
}

void WebSocketHandles::report(DWORD status, void* info, DWORD length) {
  Completion done;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      if (!info || length < sizeof(WINHTTP_WEB_SOCKET_STATUS)) {
        done.error = ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      }
      const auto* read = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
      done.type = read->eBufferType;
      done.data.assign(buffer_.data(), std::min<std::size_t>(read->dwBytesTransferred, buffer_.size()));
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      done.error = info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : NO_ERROR;
      if (done.error == NO_ERROR) done.error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  sender_->send(std::move(done));
}

std::unique_ptr<WebSocketConnection> make_winhttp_connection(std::shared_ptr<WebSocketHandles> handles) {
  return std::make_unique<WinHttpConnection>(std::move(handles));
}

}  // namespace lindevar::network::winhttp
