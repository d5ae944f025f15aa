/*
 * Drives one WebSocket connection in a blocking style on top of asynchronous calls. The
 * handshakes, reads, writes, pings and closes each go through run(), which starts one operation
 * and turns a private io_context until it completes or time is up. connect() must succeed before
 * the other calls, which then use the same stream one at a time. A time-out closes the socket, so
 * nothing more can be done with that client afterwards. The stream type picks at compile time
 * between a plain socket and TLS, with the constructor and handshake that go with it.
 */
#pragma once

// A small WebSocket client for the stand-in service's own tests, plain or over TLS. Every step has
// a time-out, so a fault fails the test instead of hanging it.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace lindevar::testing {

// What an upgrade got: 101 when switched, 0 when nothing usable came back (then `body` says why).
struct LiveUpgrade {
  unsigned status = 0;
  std::string body;
};

inline std::ostream& operator<<(std::ostream& os, const LiveUpgrade& u) { return os << u.status << " " << u.body; }

struct LiveMessage {
  enum class Kind { text, binary, closed, ended, silent };
  Kind kind = Kind::silent;
  std::string data;              // a message's payload, or the close reason
  std::uint16_t close_code = 0;  // closed only
  friend bool operator==(const LiveMessage&, const LiveMessage&) = default;

  // Builds the expected value for a comparison with next(). Equality covers all three fields, and
  // next() also leaves the code at 0 for a text message.
  static LiveMessage text(std::string data) { return {Kind::text, std::move(data), 0}; }
};

inline std::ostream& operator<<(std::ostream& os, const LiveMessage& m) {
  // Indexed by the value of Kind, so the order here must follow the enumerators.
  constexpr const char* kinds[] = {"text", "binary", "closed", "ended", "silent"};
  os << kinds[static_cast<int>(m.kind)] << " '" << m.data << "'";
  if (m.kind == LiveMessage::Kind::closed) os << " code " << m.close_code;
  return os;
}

template <class Next>
class LiveTestClient {
 public:
  static constexpr bool tls = std::is_same_v<Next, boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;
  using Upgrade = LiveUpgrade;
  using Message = LiveMessage;

  explicit LiveTestClient(std::uint16_t port) requires(!tls) : port_(port), ws_(io_) {}
  // Verifies the service's certificate against `trusted` for the name "localhost".
  LiveTestClient(std::uint16_t port, boost::asio::ssl::context& trusted) requires tls : port_(port),
                                                                                        ws_(io_, trusted) {}

  // `timeout` applies to each handshake separately: over TLS the default allows 3 s for the TLS
  // handshake and another 3 s for the upgrade.
  Upgrade connect(std::optional<std::string> bearer, const std::string& target = "/v1/events",
                  std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return {0, "connect: " + ec.message()};
    if constexpr (tls) {
      auto& stream = ws_.next_layer();
      // The name travels in the first TLS message, so it has to be set before the handshake
      // starts.
      SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
      stream.set_verify_mode(boost::asio::ssl::verify_peer);
      // The connection goes to an address, so the name to check must be given here; trust in the
      // certificate chain alone would accept a certificate for another host.
      stream.set_verify_callback(boost::asio::ssl::host_name_verification("localhost"));
      ec = run(timeout, [&](auto done) { stream.async_handshake(boost::asio::ssl::stream_base::client, done); });
      if (ec) return {0, "TLS handshake: " + ec.message()};
    }
    // The decorator is kept in the stream and runs during the handshake, so it holds its own copy
    // of `bearer`. With nullopt no Authorization field is sent at all, while an empty string still
    // sends the "Bearer " prefix.
    ws_.set_option(boost::beast::websocket::stream_base::decorator([bearer](auto& request) {
      if (bearer) request.set(boost::beast::http::field::authorization, "Bearer " + *bearer);
    }));
    boost::beast::websocket::response_type response;
    ec = run(timeout, [&](auto done) { ws_.async_handshake(response, "localhost", target, done); });
    if (!ec) return {101, {}};
    // The service answered with plain HTTP instead of switching, for example with a 401; its own
    // status and body are passed on.
    if (ec == boost::beast::websocket::error::upgrade_declined) return {response.result_int(), response.body()};
    return {0, "upgrade: " + ec.message()};
  }

  // The next thing the service sends; `silent` when nothing comes in time (the client is then spent).
  Message next(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    // A read appends to the buffer, so without this the previous message would stand in front of
    // the new one.
    buffer_.clear();
    auto ec = run(timeout, [&](auto done) { ws_.async_read(buffer_, done); });
    using Kind = typename Message::Kind;
    if (ec == boost::asio::error::timed_out) return {Kind::silent, {}, 0};
    // The service completed a close handshake. An end without one, such as a dropped connection,
    // comes out below as `ended`.
    if (ec == boost::beast::websocket::error::closed)
      return {Kind::closed, std::string(ws_.reason().reason.c_str()), static_cast<std::uint16_t>(ws_.reason().code)};
    if (ec) return {Kind::ended, {}, 0};
    auto data = buffer_.cdata();
    return {ws_.got_text() ? Kind::text : Kind::binary, std::string(static_cast<const char*>(data.data()), data.size()),
            0};
  }

  // The buffer only points at `text`. That is enough because run() does not return before the
  // write has completed or been cancelled.
  bool send_text(const std::string& text) {
    ws_.text(true);
    auto ec = run(std::chrono::seconds(3), [&](auto done) { ws_.async_write(boost::asio::buffer(text), done); });
    return !ec;
  }

  // True means that the ping frame was sent, not that a pong came back.
  bool ping() {
    auto ec = run(std::chrono::seconds(3), [&](auto done) { ws_.async_ping({}, done); });
    return !ec;
  }

  // A clean close from this side.
  bool close() {
    // Sends the close frame, then reads until the service's own arrives; messages still unread at
    // that point are discarded.
    auto ec = run(std::chrono::seconds(3),
                  [&](auto done) { ws_.async_close(boost::beast::websocket::close_code::normal, done); });
    return !ec;
  }

 private:
  // Starts one operation with a completion handler that stores its error code, then runs the
  // context until the handler has been called or `timeout` has passed.
  template <class Start>
  boost::system::error_code run(std::chrono::milliseconds timeout, Start start) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    // A context that ran out of work stays stopped. Without the restart the next run would return
    // at once and look like a time-out.
    io_.restart();
    io_.run_for(timeout);
    // Closing the socket cancels the operation, and the second run lets its handler finish while
    // `result` and the caller's buffers still exist. Otherwise a later run would call a handler
    // that refers to a dead stack frame.
    if (!result) {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws_).close(ignored);
      io_.restart();
      io_.run();
      return boost::asio::error::timed_out;
    }
    return *result;
  }

  std::uint16_t port_;
  // Declared before the stream that is built on it, so it is also destroyed after it.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<Next> ws_;
  boost::beast::flat_buffer buffer_;
};

using PlainLiveClient = LiveTestClient<boost::asio::ip::tcp::socket>;
using TlsLiveClient = LiveTestClient<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

}  // namespace lindevar::testing
