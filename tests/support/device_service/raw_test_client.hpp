#pragma once

// A client on a raw socket for the stand-in service's own tests, so a test chooses every byte sent
// and sees every byte received. Every step has a time-out: a fault fails the test instead of
// hanging it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/device_service/device_service.hpp"

namespace lindevar::testing {

// An answer split from the raw bytes of a connection the service closed: the header fields as
// sent, and whatever body bytes came (fewer than Content-Length when the service cut it).
struct RawAnswer {
  unsigned status = 0;  // 0: no status line came
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The announced Content-Length; nullopt when absent or not a number.
  std::optional<std::uint64_t> content_length() const {
    auto value = header("Content-Length");
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(*value);
  }
};

// The status and the start of the body, for failure messages.
inline std::ostream& operator<<(std::ostream& os, const RawAnswer& a) {
  return os << a.status << " " << a.body.substr(0, 300);
}

inline RawAnswer split_answer(std::string_view raw) {
  RawAnswer out;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return out;
  out.status = static_cast<unsigned>(std::stoul(std::string(raw.substr(9, 3))));
  std::string_view head = raw.substr(0, end);
  auto line_end = head.find("\r\n");
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  out.body = std::string(raw.substr(end + 4));
  return out;
}

class RawClient {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  explicit RawClient(std::uint16_t port) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto ec = run(timeout, [&](auto done) {
      boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), done);
    });
    return !ec;
  }

  std::optional<Response> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    auto ec = run(timeout, [&](auto done) { boost::beast::http::async_read(socket_, buffer_, parser, done); });
    if (ec) return std::nullopt;
    return parser.release();
  }

  // The next `size` bytes (those read past an answer first); nullopt when they do not come in time.
  std::optional<std::string> read_exactly(std::size_t size,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::string data(static_cast<const char*>(buffer_.data().data()), std::min(buffer_.size(), size));
    buffer_.consume(data.size());
    const auto missing = size - data.size();
    if (missing == 0) return data;
    auto ec = run(timeout, [&](auto done) {
      boost::asio::async_read(socket_, boost::asio::dynamic_buffer(data), boost::asio::transfer_exactly(missing), done);
    });
    if (ec) return std::nullopt;
    return data;
  }

  // Every byte until the peer closes; nullopt when it does not close in time.
  std::optional<std::string> read_to_close(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::string data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    auto ec =
        run(timeout, [&](auto done) { boost::asio::async_read(socket_, boost::asio::dynamic_buffer(data), done); });
    if (ec != boost::asio::error::eof && ec != boost::asio::error::connection_reset) return std::nullopt;
    return data;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  template <typename Start>
  boost::system::error_code run(std::chrono::milliseconds timeout, Start start) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(timeout);
    if (!result) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run();
      return boost::asio::error::timed_out;
    }
    return *result;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

}  // namespace lindevar::testing
