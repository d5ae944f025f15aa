#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for transport tests: each request is answered by a script
// (status, headers, body, or a misbehaviour), and every request it read is kept for inspection.
// Plain HTTP only; runs its own thread and builds for Windows as well as Linux.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/accepted_connections.hpp"
#include "support/io_threads.hpp"

namespace lindevar::testing {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

struct ScriptedReply {
  int status = 200;
  std::optional<std::string> reason;  // the standard phrase when absent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;                          // sent as it stands instead, then the connection closes...
  std::string repeat;                       // ...unless this follows, written again and again,
  bool hold = false;                        // ...or the connection is held open, until the client goes away
  std::uint64_t repeat_limit = UINT64_MAX;  // or until this much of `repeat` is written (then it closes)
  bool drop = false;                        // close the connection without an answer
  bool never = false;                       // hold the connection open without an answer
  std::chrono::milliseconds delay{0};       // before the answer
  std::size_t piece_size = 0;               // write the body (or `raw`) in pieces of this size...
  std::chrono::milliseconds piece_gap{0};   // ...with this pause between them
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

  ScriptedHttpServer() : acceptor_(io_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_.executor(), accept_loop(), boost::asio::detached);
  }
  ~ScriptedHttpServer() { stop(); }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Ends every connection and closes the listening socket; the port then refuses connections.
  // Nothing is closed with an operation pending (which Wine may never complete): the connections
  // are shut down and their operations cancelled, and each socket goes once its task has ended.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::asio::post(io_.executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
      connections_.end_all();
    });
    EXPECT_TRUE(io_.finish()) << "an operation of the scripted server never completed";
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }

  // Answers METHOD TARGET (the target without its query) with `reply`; 404 for anything unscripted.
  void script(const std::string& method, const std::string& path, ScriptedReply reply) {
    on(method, path, [reply](const ScriptedRequest&) { return reply; });
  }
  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path] = std::move(handler);
  }

  std::vector<ScriptedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // Waits up to `limit` until `count` answers with `repeat` or `hold` have seen their client go
  // away; for each that did, in that order, how many bytes of `repeat` it wrote.
  std::vector<std::uint64_t> wait_for_clients_gone(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    gone_changed_.wait_for(lock, limit, [&] { return clients_gone_.size() >= count; });
    return clients_gone_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  using Connection = AcceptedConnections::Connection;

  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(io_.executor());
      boost::system::error_code ec;
      co_await acceptor_.async_accept(socket, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || connections_.stopping()) co_return;
      auto connection = connections_.add(std::move(socket));
      boost::asio::co_spawn(io_.executor(), serve(connection), boost::asio::detached);
    }
  }

  // Waits `duration` on the connection's timer; false once the server is stopping.
  awaitable<bool> pause(Connection& connection, std::chrono::steady_clock::duration duration) {
    if (connections_.stopping()) co_return false;
    connection.timer.expires_after(duration);
    boost::system::error_code ec;
    co_await connection.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !connections_.stopping();
  }

  ScriptedReply answer(const ScriptedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto path = request.target.substr(0, request.target.find('?'));
      if (auto it = routes_.find(request.method + " " + path); it != routes_.end()) handler = it->second;
    }
    if (!handler) return ScriptedReply{.status = 404, .body = "not scripted"};
    return handler(request);
  }

  awaitable<void> write_in_pieces(Connection& connection, std::string_view text, const ScriptedReply& reply) {
    const std::size_t piece = reply.piece_size ? reply.piece_size : text.size();
    for (std::size_t at = 0; at < text.size(); at += piece) {
      if (at > 0 && reply.piece_gap.count() > 0 && !co_await pause(connection, reply.piece_gap)) co_return;
      auto n = std::min(piece, text.size() - at);
      co_await boost::asio::async_write(connection.socket, boost::asio::buffer(text.data() + at, n),
                                        boost::asio::use_awaitable);
    }
  }

  // Writes `repeat` over and over, or holds the connection, until the client goes away.
  awaitable<void> keep_on(tcp::socket& socket, const ScriptedReply& reply) {
    std::uint64_t written = 0;
    boost::system::error_code ec;
    if (!reply.repeat.empty()) {
      while (!ec) {
        if (written >= reply.repeat_limit) co_return;
        written += co_await boost::asio::async_write(socket, boost::asio::buffer(reply.repeat),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    } else {
      char sink[4096];
      while (!ec) {
        co_await socket.async_read_some(boost::asio::buffer(sink),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }
    {
      std::lock_guard lock(mutex_);
      clients_gone_.push_back(written);
    }
    gone_changed_.notify_all();
  }

  static std::string head_text(const ScriptedReply& reply) {
    namespace http = boost::beast::http;
    std::string reason =
        reply.reason ? *reply.reason : std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [n, v] : reply.headers) text += n + ": " + v + "\r\n";
    if (reply.status != 204 && reply.status != 304) {
      text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    return text + "\r\n";
  }

  awaitable<void> serve(std::shared_ptr<Connection> connection) {
    namespace http = boost::beast::http;
    auto& socket = connection->socket;
    boost::beast::flat_buffer buffer;
    try {
      while (!connections_.stopping()) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        co_await http::async_read(socket, buffer, parser, boost::asio::use_awaitable);
        auto& message = parser.get();
        ScriptedRequest request{
            std::string(message.method_string()), std::string(message.target()), {}, message.body()};
        for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
        const bool keep_alive = message.keep_alive();
        ScriptedReply reply = answer(request);

        if ((reply.delay.count() > 0 || reply.never) &&
            !co_await pause(*connection, reply.never ? std::chrono::hours(1) : reply.delay))
          break;
        if (reply.drop) break;
        if (!reply.raw.empty()) {
          co_await write_in_pieces(*connection, reply.raw, reply);
          if (!reply.repeat.empty() || reply.hold) co_await keep_on(socket, reply);
          break;
        }
        std::string head = head_text(reply);
        co_await boost::asio::async_write(socket, boost::asio::buffer(head), boost::asio::use_awaitable);
        if (reply.status != 204 && reply.status != 304) co_await write_in_pieces(*connection, reply.body, reply);
        if (!keep_alive) break;
      }
    } catch (const std::exception&) {
      // The client went away, or the server stopped.
    }
    // Nothing of it is pending any more: the socket closes as the last reference goes.
    connections_.remove(connection);
  }

  // Declared first, so that it goes last: the sockets below belong to its context.
  IoThreads io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  bool stopped_ = false;
  // Touched on the server's one thread only.
  AcceptedConnections connections_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<ScriptedRequest> requests_;
  std::condition_variable gone_changed_;
  std::vector<std::uint64_t> clients_gone_;
};

}  // namespace lindevar::testing
