#pragma once

// What every WebSocket transport must do, as a typed test suite run against a Beast WebSocket
// server on 127.0.0.1 (plain ws). A test program instantiates it with a maker type that has
//   static std::shared_ptr<WebSocketTransport> make(WebSocketTimeouts timeouts);
//   static constexpr bool kBrokenFrameIsError;  // false where the platform reports it as an end
//   static constexpr bool kSendsPings;          // false where the platform's client cannot
// SystemWebSocketMaker<...> is the one for the system's transport of the target being built.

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
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/websocket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/accepted_connections.hpp"
#include "support/io_threads.hpp"
#include "support/refused_port.hpp"
#include "support/run_sync.hpp"
#include "support/running_event_stream.hpp"

namespace lindevar::network::websocket_contract {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::asio::use_awaitable;
using testing::run_sync;
using Kind = WebSocketItem::Kind;

template <bool broken_frame_is_error, bool sends_pings>
struct SystemWebSocketMaker {
  static constexpr bool kBrokenFrameIsError = broken_frame_is_error;
  static constexpr bool kSendsPings = sends_pings;
  static std::shared_ptr<WebSocketTransport> make(WebSocketTimeouts timeouts) {
    return make_system_websocket_transport({.timeouts = timeouts}).value();
  }
};

// What the server does with each connection.
struct Script {
  int refuse_status = 0;                               // answer the upgrade with this status instead of accepting it
  bool silent = false;                                 // never answer the upgrade
  std::vector<std::pair<bool, std::string>> messages;  // (text?, bytes), sent in order
  std::string raw;                                     // then these bytes as they are, e.g. a frame no server may send
  // watch: keep the socket open, reading whatever comes until the client goes, and note how it
  // went in goodbyes(). hold reads nothing, so a ping goes unanswered; listen reads frames,
  // answering pings (counted in pings()), until the client goes.
  enum class Then { close_frame, hold, drop, watch, listen } then = Then::close_frame;
};

class WebSocketServer {
 public:
  WebSocketServer() : acceptor_(io_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_.executor(), accept_loop(), boost::asio::detached);
  }
  // Nothing is closed with an operation pending (which Wine may never complete): the connections
  // are shut down and their operations cancelled, and each socket goes once its task has ended.
  ~WebSocketServer() {
    boost::asio::post(io_.executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
      connections_.end_all();
    });
    EXPECT_TRUE(io_.finish()) << "an operation of the WebSocket server never completed";
  }
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // TCP connections accepted so far.
  int accepted() const { return accepted_.load(); }
  std::string url(std::string path = "/events") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // The device API's base URL whose event stream this server answers.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void set_script(Script s) { set_scripts({std::move(s)}); }
  // Each upgrade takes the next script; the last one serves every upgrade after it.
  void set_scripts(std::vector<Script> scripts) {
    std::lock_guard lock(mutex_);
    scripts_ = std::move(scripts);
  }
  std::vector<http::request<http::string_body>> upgrades() {
    std::lock_guard lock(mutex_);
    return upgrades_;
  }
  // True once `count` upgrades have come; false when `limit` passes first.
  bool wait_for_upgrades(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return upgrades_.size() >= count; });
  }
  // Pings that listening connections have answered.
  int pings() const { return pings_.load(); }
  // How the first watched client went; nullopt while it has not gone when `limit` passes.
  std::optional<std::string> wait_for_goodbye(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !goodbyes_.empty(); })) return std::nullopt;
    return goodbyes_.front();
  }

 private:
  using Connection = lindevar::testing::AcceptedConnections::Connection;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(io_.executor());
      boost::system::error_code ec;
      co_await acceptor_.async_accept(socket, boost::asio::redirect_error(use_awaitable, ec));
      if (ec || connections_.stopping()) co_return;
      ++accepted_;
      auto connection = connections_.add(std::move(socket));
      boost::asio::co_spawn(io_.executor(), serve(connection), boost::asio::detached);
    }
  }

  // Holds the connection until the server stops.
  boost::asio::awaitable<void> hold(Connection& connection) {
    if (connections_.stopping()) co_return;
    connection.timer.expires_after(std::chrono::hours(1));
    boost::system::error_code ec;
    co_await connection.timer.async_wait(boost::asio::redirect_error(use_awaitable, ec));
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    auto& socket = connection->socket;
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, use_awaitable);
      Script script;
      {
        std::lock_guard lock(mutex_);
        upgrades_.push_back(request);
        script = scripts_.front();
        if (scripts_.size() > 1) scripts_.erase(scripts_.begin());
      }
      changed_.notify_all();
      if (script.silent) {
        co_await hold(*connection);
        co_return;
      }
      if (script.refuse_status) {
        http::response<http::string_body> refusal{static_cast<http::status>(script.refuse_status), 11};
        refusal.body() = "no";
        refusal.prepare_payload();
        co_await http::async_write(socket, refusal, use_awaitable);
        co_return;
      }
      // Over the connection's own socket, which stop() reaches.
      websocket::stream<tcp::socket&> ws(socket);
      co_await ws.async_accept(request, use_awaitable);
      for (const auto& [text, bytes] : script.messages) {
        ws.text(text);
        co_await ws.async_write(boost::asio::buffer(bytes), use_awaitable);
      }
      if (!script.raw.empty())
        co_await boost::asio::async_write(ws.next_layer(), boost::asio::buffer(script.raw), use_awaitable);
      switch (script.then) {
        case Script::Then::close_frame:
          co_await ws.async_close(websocket::close_code::normal, use_awaitable);
          break;
        case Script::Then::hold:
          co_await hold(*connection);
          break;
        case Script::Then::drop:
          ws.next_layer().close();
          break;
        case Script::Then::watch:
          co_await watch(ws.next_layer());
          break;
        case Script::Then::listen: {
          ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings_;
          });
          for (beast::flat_buffer frames;; frames.clear()) co_await ws.async_read(frames, use_awaitable);
        }
      }
    } catch (const std::exception&) {
      // The client went away, or the server stopped.
    }
    connections_.remove(connection);
  }

  boost::asio::awaitable<void> watch(tcp::socket& socket) {
    std::size_t received = 0;
    char bytes[512];
    boost::system::error_code ec;
    while (!ec)
      received +=
          co_await socket.async_read_some(boost::asio::buffer(bytes), boost::asio::redirect_error(use_awaitable, ec));
    // A reset is as wordless as an end: closing with unread bytes (a broken frame's rest) sends one.
    const bool closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    std::string goodbye = received > 0 ? "sent " + std::to_string(received) + " bytes, then went"
                          : closed     ? "closed without a word"
                                       : "went: " + ec.message();
    {
      std::lock_guard lock(mutex_);
      goodbyes_.push_back(std::move(goodbye));
    }
    changed_.notify_all();
  }

  // Declared first, so that it goes last: the sockets below belong to its context.
  lindevar::testing::IoThreads io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::atomic<int> pings_{0};
  // Touched on the server's one thread only.
  lindevar::testing::AcceptedConnections connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Script> scripts_{Script{}};
  std::vector<http::request<http::string_body>> upgrades_;
  std::vector<std::string> goodbyes_;
};

template <typename Maker>
class WebSocketTransportContract : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{2};
  WebSocketServer server_;
  std::shared_ptr<WebSocketTransport> transport_ = Maker::make({2000ms, 2000ms});

  // Connects and reads `count` items (stopping early at a failed connect).
  Result<std::vector<WebSocketItem>> read_items(std::string url, std::vector<HttpHeader> headers, int count) {
    return run_sync(runtime_, [&]() -> boost::asio::awaitable<Result<std::vector<WebSocketItem>>> {
      auto connection = co_await transport_->connect(url, headers);
      if (!connection) co_return fail(connection.error());
      std::vector<WebSocketItem> items;
      for (int i = 0; i < count; ++i) items.push_back(co_await (*connection)->next());
      co_return items;
    }());
  }
};

TYPED_TEST_SUITE_P(WebSocketTransportContract);

TYPED_TEST_P(WebSocketTransportContract, UpgradeCarriesAuthorizationAndMessagesArriveInOrder) {
  const std::string big(200 * 1024, 'q');
  const std::string bytes("\x00\x01\xff\x7f", 4);
  this->server_.set_script({.messages = {{true, "hello"}, {false, bytes}, {true, big}, {true, ""}}});
  auto items = this->read_items(this->server_.url("/events?since=5"), {{"Authorization", "Bearer t0k"}}, 6);
  ASSERT_TRUE(items) << items.error();
  const std::vector<std::pair<Kind, std::string>> expected = {{Kind::text, "hello"}, {Kind::binary, bytes},
                                                              {Kind::text, big},     {Kind::text, ""},
                                                              {Kind::close, ""},     {Kind::close, ""}};
  ASSERT_EQ(items->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*items)[i].kind, expected[i].first) << (*items)[i].data.substr(0, 80);
    EXPECT_EQ((*items)[i].data, expected[i].second);
  }
  auto upgrades = this->server_.upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target(), "/events?since=5");
  EXPECT_EQ(upgrades[0][http::field::authorization], "Bearer t0k");
  EXPECT_EQ(upgrades[0].count(http::field::user_agent), 0u);
  EXPECT_EQ(upgrades[0].count(http::field::origin), 0u);
  EXPECT_EQ(upgrades[0].count(http::field::sec_websocket_protocol), 0u);
}

TYPED_TEST_P(WebSocketTransportContract, DroppedConnectionEndsTheStream) {
  this->server_.set_script({.messages = {{true, "last"}}, .then = Script::Then::drop});
  auto items = this->read_items(this->server_.url(), {}, 3);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ((*items)[0].kind, Kind::text);
  EXPECT_EQ((*items)[1].kind, Kind::end) << (*items)[1].data;
  EXPECT_EQ((*items)[2].kind, (*items)[1].kind) << "the final kind repeats";
}

TYPED_TEST_P(WebSocketTransportContract, RefusedUpgradeAndRefusedConnectionAreErrors) {
  this->server_.set_script({.refuse_status = 401});
  auto refused = this->read_items(this->server_.url(), {{"Authorization", "Bearer bad"}}, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("401"), std::string::npos) << refused.error();

  lindevar::testing::RefusedPort nobody;
  auto unreachable = this->read_items("ws://127.0.0.1:" + std::to_string(nobody.port()) + "/events", {}, 0);
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().find("connect"), std::string::npos) << unreachable.error();
  EXPECT_EQ(unreachable.error().find("timed out"), std::string::npos) << unreachable.error();
}

TYPED_TEST_P(WebSocketTransportContract, BadUrlsAndHeadersFailWithoutSendingAnything) {
  const std::string port = std::to_string(this->server_.port());
  const std::string good = this->server_.url();
  struct Case {
    std::string url;
    std::vector<HttpHeader> headers;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/x", {}},
      {"ws://", {}},
      {"wss://", {}},
      {"ws://:" + port + "/x", {}},
      {"WS://127.0.0.1:" + port + "/x", {}},
      {"ws://127.0.0.1:notaport/", {}},
      {"ws://127.0.0.1:" + port + "/x#part", {}},
      {"ws://user@127.0.0.1:" + port + "/", {}},
      {"ws://127.0.0.1:99999/", {}},
      {"ws://127.0.0.1:" + port + "/a b", {}},
      {"ws://[::1/", {}},
      {good, {{"Bad Name", "x"}}},
      {good, {{"X-Token", "a\r\nInjected: 1"}}},
      {good, {{"host", "elsewhere"}}},
      {good, {{"Upgrade", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.headers.empty() ? "" : " with header " + c.headers[0].name));
    auto result = this->read_items(c.url, c.headers, 0);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
  }
  // A TCP connection made by any of them would have been accepted before this one.
  auto connection = this->read_items(good, {}, 0);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(this->server_.accepted(), 1);
  EXPECT_EQ(this->server_.upgrades().size(), 1u);
}

TYPED_TEST_P(WebSocketTransportContract, UnansweredUpgradeTimesOut) {
  this->server_.set_script({.silent = true});
  auto quick = TypeParam::make({300ms, 300ms});
  auto started = std::chrono::steady_clock::now();
  auto connection = run_sync(this->runtime_, quick->connect(this->server_.url(), {}));
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().find("timed out"), std::string::npos) << connection.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TYPED_TEST_P(WebSocketTransportContract, CancellingAPendingReadEndsItAtOnceAndDroppingTheConnectionClosesIt) {
  this->server_.set_script({.messages = {{true, "first"}}, .then = Script::Then::watch});
  auto started = std::chrono::steady_clock::now();
  auto outcome = run_sync(this->runtime_, [&]() -> boost::asio::awaitable<std::pair<std::string, bool>> {
    auto connection = co_await this->transport_->connect(this->server_.url(), {});
    if (!connection) co_return std::pair{connection.error(), false};
    auto first = co_await (*connection)->next();
    auto pending = (*connection)->next();
    auto item = co_await runtime::with_timeout(200ms, std::move(pending));
    co_return std::pair{first.data, item.has_value()};
  }());
  EXPECT_EQ(outcome.first, "first");
  EXPECT_FALSE(outcome.second) << "the time limit, not an item, ended the read";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The connection went with the task, its abandoned read still waiting on the socket.
  EXPECT_EQ(this->server_.wait_for_goodbye(10s), "closed without a word");
}

// What a server may send to end the connection. After each the server holds its socket open, so a
// client that waited for it to end the connection would wait for the test's end.
struct Ending {
  const char* name;
  std::string frame;
};
inline const Ending endings[] = {
    {"close frame", std::string("\x88\x02\x03\xe8", 4)},
    {"masked frame", std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8)},
    {"text message that is not UTF-8", std::string("\x81\x02\xc3\x28", 4)},
};

TYPED_TEST_P(WebSocketTransportContract, CloseFramesAndProtocolViolationsEndTheConnectionAtOnceWithoutACloseFrame) {
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    WebSocketServer server;
    server.set_script({.raw = ending.frame, .then = Script::Then::watch});
    auto connection = run_sync(this->runtime_, this->transport_->connect(server.url(), {}));
    ASSERT_TRUE(connection) << connection.error();
    // The connection is kept meanwhile: reporting the item is what must have closed the socket.
    auto item = run_sync(this->runtime_, runtime::with_timeout(1500ms, (*connection)->next()));
    ASSERT_TRUE(item) << "the read waited for the server to end the connection";
    if (ending.frame[0] == '\x88') {
      EXPECT_EQ(item->kind, Kind::close);
    } else if (TypeParam::kBrokenFrameIsError) {
      EXPECT_EQ(item->kind, Kind::error) << item->data;
    } else {
      EXPECT_TRUE(item->kind == Kind::error || item->kind == Kind::end) << static_cast<int>(item->kind) << item->data;
    }
    EXPECT_EQ(server.wait_for_goodbye(10s), "closed without a word");
  }
}

TYPED_TEST_P(WebSocketTransportContract, EventStreamReconnectsAtOnceWhenTheServerEndsTheConnectionButHoldsItsSocket) {
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    WebSocketServer server;
    server.set_scripts({{.raw = ending.frame, .then = Script::Then::watch}, {.then = Script::Then::hold}});
    testing::RunningEventStream stream(this->runtime_, this->transport_, server.base_url(), "secret");
    ASSERT_TRUE(server.wait_for_upgrades(1, 5s));
    EXPECT_TRUE(server.wait_for_upgrades(2, 1500ms)) << "the stream waited for the server";
    EXPECT_EQ(stream.delays(), (std::vector<long>{2}));
    EXPECT_TRUE(stream.stop());
  }
}

TYPED_TEST_P(WebSocketTransportContract, AServiceThatAnswersPingsKeepsItsConnectionPastTheIdleLimit) {
  this->server_.set_script({.then = Script::Then::listen});
  auto probing = TypeParam::make({2000ms, 2000ms, 400ms});
  auto kept = run_sync(this->runtime_, [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto connection = co_await probing->connect(this->server_.url(), {});
    if (!connection) co_return connection.error();
    auto item = co_await runtime::with_timeout(1300ms, (*connection)->next());
    if (item) co_return "the connection ended: " + item->data;
    co_return std::nullopt;
  }());
  EXPECT_EQ(kept, std::nullopt);
  if (TypeParam::kSendsPings) {
    EXPECT_GE(this->server_.pings(), 2) << "the idle connection was not probed";
  }
}

REGISTER_TYPED_TEST_SUITE_P(WebSocketTransportContract, AServiceThatAnswersPingsKeepsItsConnectionPastTheIdleLimit, UpgradeCarriesAuthorizationAndMessagesArriveInOrder,
                            DroppedConnectionEndsTheStream, RefusedUpgradeAndRefusedConnectionAreErrors,
                            BadUrlsAndHeadersFailWithoutSendingAnything, UnansweredUpgradeTimesOut,
                            CancellingAPendingReadEndsItAtOnceAndDroppingTheConnectionClosesIt,
                            CloseFramesAndProtocolViolationsEndTheConnectionAtOnceWithoutACloseFrame,
                            EventStreamReconnectsAtOnceWhenTheServerEndsTheConnectionButHoldsItsSocket);

}  // namespace lindevar::network::websocket_contract
