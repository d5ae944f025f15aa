#pragma once

// The WebSocket client port: connect with an upgrade request and read what the server sends.
// The program only listens; it never sends a data message.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/http_transport.hpp"
#include "util/result.hpp"

namespace lindevar::network {

struct WebSocketItem {
  enum class Kind {
    text,    // a text message; `data` holds its bytes
    binary,  // a binary message; `data` holds its bytes
    close,   // the server sent a close frame
    end,     // the stream ended without a close frame
    error,   // a read error; `data` describes it
  };
  Kind kind = Kind::error;
  std::string data;
};

// An open connection. Dropping it closes the socket at once, without a close frame.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // The next item. Pings are answered by the transport and pongs consumed; neither is reported.
  // A connection silent for the idle limit (WebSocketTimeouts) ends with an error.
  // Close, end and error are reported once the socket is closed, without a close frame of ours
  // and without waiting for the server to end the connection (after its close frame, or a frame
  // that breaks the protocol). After them every further call reports the same kind again. Cancelling the
  // awaiting operation abandons the read promptly (it then throws operation_aborted, like any
  // cancelled Asio operation); the connection is unusable afterwards.
  virtual boost::asio::awaitable<WebSocketItem> next() = 0;
};

struct WebSocketTimeouts {
  std::chrono::milliseconds connect{10'000};    // name resolution and TCP
  std::chrono::milliseconds handshake{30'000};  // each of the TLS handshake and the upgrade
  // An open connection that brings no frame for half of this gets a ping; one that brings none
  // (the pong included) for all of it has failed, and its socket is closed. Where the system's
  // client cannot send pings, it keeps the connection alive as far as it can.
  std::chrono::milliseconds idle{60'000};
};

class WebSocketTransport {
 public:
  virtual ~WebSocketTransport() = default;
  // Connects to a ws:// or wss:// URL (default ports 80 and 443), directly, without a proxy, and
  // upgrades with `headers` as the only headers besides the standard upgrade headers (Host,
  // Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key): no User-Agent, no Origin, no
  // subprotocol. wss verifies the server's certificate for the URL's host (SNI set). Accepts
  // only status 101 with the matching accept key. Every failure (bad URL, resolution, TCP, TLS,
  // any other answer, a time-out) is an error text. Cancelling the awaiting operation ends the
  // attempt promptly (operation_aborted is thrown).
  virtual boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(
      std::string url, std::vector<HttpHeader> headers) = 0;
};

struct WebSocketOptions {
  WebSocketTimeouts timeouts;
  // PEM certificates trusted in addition to the system's roots (tests with their own CA).
  std::optional<std::string> extra_ca_pem;
};

// The operating system's transport (Boost.Beast over OpenSSL on Linux).
Result<std::shared_ptr<WebSocketTransport>> make_system_websocket_transport(WebSocketOptions options = {});

}  // namespace lindevar::network
