#pragma once

// Clients of the driver's control surface for tests. Every step has a time-out, so a fault fails
// the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/driver/driver_server.hpp"

namespace lindevar::testing::driver_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto limit = std::chrono::seconds(5);

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::optional<std::string> location;
};

struct HttpCall {
  http::verb method = http::verb::post;
  std::string target;
  std::optional<std::string> token;
  std::string body;
  std::string token_header = std::string(kDriverTokenHeader);
  std::string host = "127.0.0.1";
  // The whole exchange, connecting included.
  std::chrono::steady_clock::duration within = limit;
};

// One request on its own connection; nullopt when it fails or takes too long.
inline std::optional<HttpAnswer> send(std::uint16_t port, const HttpCall& call) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> request{call.method, call.target, 11};
  request.set(http::field::host, call.host);
  if (call.token) request.set(call.token_header, *call.token);
  request.body() = call.body;
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  std::optional<boost::system::error_code> outcome;

  stream.expires_after(call.within);
  stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](boost::system::error_code ec) {
    if (ec) return void(outcome = ec);
    http::async_write(stream, request, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return void(outcome = ec);
      http::async_read(stream, buffer, response, [&](boost::system::error_code ec, std::size_t) { outcome = ec; });
    });
  });
  io.run();
  if (!outcome || *outcome) return std::nullopt;
  HttpAnswer answer{response.result_int(), std::string(response[http::field::content_type]), response.body()};
  if (auto it = response.find(http::field::location); it != response.end()) answer.location = std::string(it->value());
  return answer;
}

// A client of GET /events; `protocols`, when given, is the Sec-WebSocket-Protocol it offers.
class EventsClient {
 public:
  EventsClient(std::uint16_t port, std::optional<std::string> token, std::optional<std::string> protocols = {}) {
    ws_.set_option(websocket::stream_base::decorator([token, protocols](websocket::request_type& request) {
      if (token) request.set(kDriverTokenHeader, *token);
      if (protocols) request.set(http::field::sec_websocket_protocol, *protocols);
    }));
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(limit);
    handshake_ = run([&](auto done) {
      tcp_layer.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                              [this, done](boost::system::error_code ec) mutable {
                                if (ec) return done(ec);
                                beast::get_lowest_layer(ws_).expires_never();
                                ws_.async_handshake(response_, "127.0.0.1", "/events", done);
                              });
    });
  }
  ~EventsClient() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    io_.restart();
    io_.run_for(limit);
  }
  EventsClient(const EventsClient&) = delete;
  EventsClient& operator=(const EventsClient&) = delete;

  boost::system::error_code handshake() const { return handshake_; }
  unsigned status() const { return response_.result_int(); }
  // The subprotocol the handshake selected; empty when none.
  std::string protocol() const { return std::string(response_[http::field::sec_websocket_protocol]); }

  // The next text frame; nullopt on an error, a binary frame or the time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout = limit) {
    buffer_.clear();
    auto ec =
        run([&](auto done) { ws_.async_read(buffer_, [done](auto ec, std::size_t) mutable { done(ec); }); }, timeout);
    if (ec || !ws_.got_text()) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
  }

  boost::system::error_code close() {
    return run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
  }

 private:
  // Runs one operation until it completes or the time runs out. Not run to the end: the stream's
  // own timers would keep the context busy after the outcome is known.
  template <typename Start>
  boost::system::error_code run(Start start, std::chrono::milliseconds timeout = limit) {
    auto outcome = std::make_shared<std::optional<boost::system::error_code>>();
    start([outcome](boost::system::error_code ec) { *outcome = ec; });
    io_.restart();
    const auto deadline = Clock::now() + timeout;
    while (!*outcome && Clock::now() < deadline) io_.run_one_until(deadline);
    return outcome->value_or(asio::error::timed_out);
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  boost::system::error_code handshake_;
};

}  // namespace lindevar::testing::driver_test
