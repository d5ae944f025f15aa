#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/websocket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/io_threads.hpp"
#include "support/run_sync.hpp"
#include "support/running_event_stream.hpp"
#include "support/tls/test_tls.hpp"
#include "unit/network/websocket_transport_contract.hpp"

namespace lindevar::network {

void PrintTo(WebSocketItem::Kind kind, std::ostream* out) {
  constexpr const char* names[] = {"text", "binary", "close", "end", "error"};
  *out << names[static_cast<int>(kind)];
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Kind = WebSocketItem::Kind;
using Connection = std::unique_ptr<WebSocketConnection>;
using Request = http::request<http::string_body>;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;
using lindevar::testing::run_sync;

// What the server side saw, for the test thread to wait on.
class Events {
 public:
  void add(std::string note) {
    {
      std::lock_guard lock(mutex_);
      notes_.push_back(std::move(note));
    }
    changed_.notify_all();
  }
  void add_request(Request request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();
  }
  bool has(const std::string& note) const {
    std::lock_guard lock(mutex_);
    return std::find(notes_.begin(), notes_.end(), note) != notes_.end();
  }
  // True once `note` has been added; false when `limit` passes first.
  bool wait_for(const std::string& note, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::find(notes_.begin(), notes_.end(), note) != notes_.end(); });
  }
  std::optional<Request> wait_for_request(std::size_t index, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return requests_.size() > index; })) return std::nullopt;
    return requests_[index];
  }
  std::string notes() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& note : notes_) all += note + "; ";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> notes_;
  std::vector<Request> requests_;
};

// Listens on 127.0.0.1 and runs `serve` for every accepted connection on a thread of its own.
class TestServer {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

  explicit TestServer(Serve serve)
      : serve_(std::move(serve)), acceptor_(io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_.executor(), accept_loop(), asio::detached);
  }
  // What a connection still waits for is cancelled, so that its task ends and the thread runs out
  // of work; one that does not end fails the test instead of being dropped unseen.
  ~TestServer() {
    asio::post(io_.executor(), [this] {
      stopping_ = true;
      error_code ignored;
      acceptor_.cancel(ignored);
      for (const auto& served : connections_)
        if (!served->ended) served->cancel.emit(asio::cancellation_type::terminal);
    });
    EXPECT_TRUE(io_.finish()) << "a connection of the test server never ended";
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }
  std::string url(const std::string& scheme, const std::string& host = "127.0.0.1",
                  const std::string& rest = "/") const {
    return scheme + "://" + host + ":" + std::to_string(port()) + rest;
  }

 private:
  // A connection's task. Kept until the server goes: a signal must not be emitted once its task
  // has ended, nor destroyed while the task may still use it.
  struct Served {
    asio::cancellation_signal cancel;
    bool ended = false;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec || stopping_) co_return;
      ++accepted_;
      auto& served = *connections_.emplace_back(std::make_unique<Served>());
      asio::co_spawn(
          io_.executor(), serve_(std::move(socket)),
          asio::bind_cancellation_slot(served.cancel.slot(), [&served](std::exception_ptr) { served.ended = true; }));
    }
  }

  Serve serve_;
  // Declared before what runs on it, so that it goes last.
  lindevar::testing::IoThreads io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  // Touched on the server's one thread only.
  bool stopping_ = false;
  std::vector<std::unique_ptr<Served>> connections_;
};

// Reads until the client goes and notes how it went.
template <class Ws>
asio::awaitable<void> read_until_gone(Ws& ws, Events& events) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      events.add(ec == websocket::error::closed ? "close frame from the client" : "client gone without a close frame");
      co_return;
    }
    buffer.clear();
  }
}

template <class Ws, class Script>
asio::awaitable<void> upgrade_then(Ws& ws, Events& events, Script& script) {
  beast::flat_buffer buffer;
  Request request;
  co_await http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
  events.add_request(request);
  co_await ws.async_accept(request, asio::use_awaitable);
  co_await script(ws, events);
}

// `script` is held by this frame, so a capturing lambda stays valid while it runs.
template <class Script>
asio::awaitable<void> serve_websocket(tcp::socket socket, std::shared_ptr<Events> events,
                                      std::shared_ptr<ssl::context> tls, Script script) {
  try {
    if (tls) {
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls);
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
      const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      events->add(std::string("server name ") + (sni ? sni : "(none)"));
      co_await upgrade_then(ws, *events, script);
    } else {
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      co_await upgrade_then(ws, *events, script);
    }
  } catch (const std::exception& e) {
    events->add(std::string("server error: ") + e.what());
  }
}

template <class Script>
std::unique_ptr<TestServer> websocket_server(std::shared_ptr<Events> events, Script script,
                                             std::shared_ptr<ssl::context> tls = nullptr) {
  return std::make_unique<TestServer>(
      [=](tcp::socket socket) { return serve_websocket(std::move(socket), events, tls, script); });
}

// Accepts TCP (and nothing else) and notes when the client closes the socket.
asio::awaitable<void> stay_silent(tcp::socket socket, std::shared_ptr<Events> events) {
  events->add("accepted");
  char bytes[512];
  for (;;) {
    auto [ec, size] = co_await socket.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  events->add("client closed the socket");
}

std::shared_ptr<ssl::context> server_tls(const lindevar::testing::TestCertificates& certificates) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(certificates.cert_pem));
  context->use_private_key(asio::buffer(certificates.key_pem), ssl::context::pem);
  return context;
}

lindevar::testing::TestCertificates certificates_for(const std::string& name, bool with_loopback_ip = false) {
  auto made = lindevar::testing::make_test_certificates(name, with_loopback_ip);
  if (!made) throw std::runtime_error(made.error());
  return *made;
}

std::shared_ptr<WebSocketTransport> make_transport(std::optional<std::string> extra_ca = std::nullopt,
                                                   WebSocketTimeouts timeouts = {}) {
  auto transport = make_system_websocket_transport(WebSocketOptions{timeouts, std::move(extra_ca)});
  if (!transport) throw std::runtime_error(transport.error());
  return *transport;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------------------------

TEST(WebSocketTransport, UpgradeRequestHoldsTheStandardHeadersAndTheGivenOnesOnly) {
  runtime::Runtime runtime(4);
  auto events = std::make_shared<Events>();
  auto server = websocket_server(events, [](auto&, Events&) -> asio::awaitable<void> { co_return; });
  auto transport = make_transport();
  const std::vector<HttpHeader> headers = {{"Authorization", "Bearer secret-token"}, {"X-Device-Name", "desk one"}};

  struct Case {
    std::string rest;
    std::string target;
  } cases[] = {
      {"/events/stream?since=42&kind=all", "/events/stream?since=42&kind=all"},
      {"", "/"},
      {"?token=abc", "/?token=abc"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].rest);
    auto connection = run_sync(runtime, transport->connect(server->url("ws", "127.0.0.1", cases[i].rest), headers));
    ASSERT_TRUE(connection) << connection.error();
    auto request = events->wait_for_request(i);
    ASSERT_TRUE(request);
    std::vector<std::string> names;
    for (const auto& field : *request) names.push_back(lower(std::string(field.name_string())));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                               "sec-websocket-version", "upgrade", "x-device-name"}));
    EXPECT_EQ(request->method(), http::verb::get);
    EXPECT_EQ(request->target(), cases[i].target);
    EXPECT_EQ((*request)[http::field::authorization], "Bearer secret-token");
    EXPECT_EQ((*request)["X-Device-Name"], "desk one");
    EXPECT_EQ((*request)[http::field::host], "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ((*request)[http::field::sec_websocket_version], "13");
  }
}

template <class Ws>
asio::awaitable<void> send_items_then_close(Ws& ws, Events& events) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string("first")), asio::use_awaitable);
  ws.binary(true);
  co_await ws.async_write(asio::buffer(std::string("\0\x01\xff\n", 4)), asio::use_awaitable);
  co_await ws.async_ping({}, asio::use_awaitable);
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string("after the ping")), asio::use_awaitable);
  // The close waits for the pong, so that the test can see the ping answered.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 300 && !events.has("pong"); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

TEST(WebSocketTransport, MessagesArriveInOrderAndPingsAreAnsweredWithoutBeingReported) {
  runtime::Runtime runtime(4);
  auto events = std::make_shared<Events>();
  auto server = websocket_server(events, [](auto& ws, Events& events) -> asio::awaitable<void> {
    ws.control_callback([&events](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) events.add("pong");
    });
    // Reading alongside the writes is what lets the server see the pong.
    using namespace asio::experimental::awaitable_operators;
    co_await (send_items_then_close(ws, events) && read_until_gone(ws, events));
  });
  auto transport = make_transport();
  auto connection = run_sync(runtime, transport->connect(server->url("ws"), {}));
  ASSERT_TRUE(connection) << connection.error();

  const WebSocketItem expected[] = {
      {Kind::text, "first"},
      {Kind::binary, std::string("\0\x01\xff\n", 4)},
      {Kind::text, "after the ping"},
      {Kind::close, ""},
      {Kind::close, ""},
  };
  for (const auto& want : expected) {
    auto item = run_sync(runtime, (*connection)->next(), std::chrono::seconds(5));
    EXPECT_EQ(item.kind, want.kind) << item.data;
    EXPECT_EQ(item.data, want.data);
  }
  EXPECT_TRUE(events->has("pong")) << events->notes();
}

TEST(WebSocketTransport, EveryWayTheStreamEndsIsReportedAndRepeated) {
  enum class Ending { close_frame, socket_closed, reserved_opcode };
  struct Case {
    const char* name;
    bool tls;
    Ending ending;
    Kind expected;
  } cases[] = {
      {"close frame", false, Ending::close_frame, Kind::close},
      {"socket closed", false, Ending::socket_closed, Kind::end},
      {"socket closed under TLS", true, Ending::socket_closed, Kind::end},
      {"frame with a reserved opcode", false, Ending::reserved_opcode, Kind::error},
  };
  runtime::Runtime runtime(4);
  auto certificates = certificates_for("localhost");
  auto transport = make_transport(certificates.ca_pem);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<Events>();
    auto script = [ending = c.ending](auto& ws, Events&) -> asio::awaitable<void> {
      ws.text(true);
      co_await ws.async_write(asio::buffer(std::string("last words")), asio::use_awaitable);
      switch (ending) {
        case Ending::close_frame:
          co_await ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
          break;
        case Ending::socket_closed:
          beast::get_lowest_layer(ws).close();
          break;
        case Ending::reserved_opcode: {
          const unsigned char frame[] = {0x83, 0x00};
          co_await asio::async_write(ws.next_layer(), asio::buffer(frame), asio::use_awaitable);
          // Wait for the client to go, so that closing sends no reset before it has read the frame.
          char answer[64];
          co_await ws.next_layer().async_read_some(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
          break;
        }
      }
    };
    auto server = websocket_server(events, script, c.tls ? server_tls(certificates) : nullptr);
    auto connection = run_sync(runtime, transport->connect(server->url(c.tls ? "wss" : "ws", "localhost"), {}));
    ASSERT_TRUE(connection) << connection.error();

    auto first = run_sync(runtime, (*connection)->next(), std::chrono::seconds(5));
    EXPECT_EQ(first.kind, Kind::text);
    EXPECT_EQ(first.data, "last words");
    auto ending = run_sync(runtime, (*connection)->next(), std::chrono::seconds(5));
    EXPECT_EQ(ending.kind, c.expected) << ending.data;
    if (c.expected == Kind::error) {
      EXPECT_FALSE(ending.data.empty());
    }
    auto again = run_sync(runtime, (*connection)->next(), std::chrono::seconds(5));
    EXPECT_EQ(again.kind, ending.kind);
    EXPECT_EQ(again.data, ending.data);
  }
}

// Keeps the connection open, reading raw bytes until the client goes, and notes whether the client
// said anything first (a close frame, or TLS's close_notify).
template <class Stream>
asio::awaitable<void> hold_until_the_client_goes(Stream& stream, Events& events) {
  constexpr bool tls = !std::is_same_v<Stream, beast::tcp_stream>;
  std::size_t received = 0;
  char bytes[512];
  for (;;) {
    auto [ec, size] = co_await stream.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    received += size;
    if (!ec) continue;
    if (received > 0) {
      events.add("the client sent " + std::to_string(received) + " bytes before going");
    } else if (ec == (tls ? error_code(ssl::error::stream_truncated) : error_code(asio::error::eof))) {
      events.add("the client closed the socket without a word");
    } else {
      events.add("the client went: " + ec.message());
    }
    co_return;
  }
}

TEST(WebSocketTransport, CloseFramesAndProtocolViolationsEndTheConnectionAtOnceWithoutACloseFrame) {
  struct Case {
    const char* name;
    std::string frame;  // what the server sends, byte for byte
    Kind expected;
  } cases[] = {
      {"close frame", std::string("\x88\x02\x03\xe8", 4), Kind::close},
      {"masked frame", std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8), Kind::error},
      {"text message that is not UTF-8", std::string("\x81\x02\xc3\x28", 4), Kind::error},
  };
  runtime::Runtime runtime(4);
  auto certificates = certificates_for("localhost");
  auto transport = make_transport(certificates.ca_pem);
  for (const auto& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over wss" : " over ws"));
      auto events = std::make_shared<Events>();
      auto script = [frame = c.frame](auto& ws, Events& events) -> asio::awaitable<void> {
        co_await asio::async_write(ws.next_layer(), asio::buffer(frame), asio::use_awaitable);
        co_await hold_until_the_client_goes(ws.next_layer(), events);
      };
      auto server = websocket_server(events, script, tls ? server_tls(certificates) : nullptr);
      auto connection = run_sync(runtime, transport->connect(server->url(tls ? "wss" : "ws", "localhost"), {}));
      ASSERT_TRUE(connection) << connection.error();

      // The server never lets go: a read that waited for it would run out of this time.
      auto item = run_sync(runtime, runtime::with_timeout(1500ms, (*connection)->next()));
      ASSERT_TRUE(item) << "the read waited for the server to end the connection";
      EXPECT_EQ(item->kind, c.expected) << item->data;
      EXPECT_TRUE(events->wait_for("the client closed the socket without a word")) << events->notes();
    }
  }
}

TEST(WebSocketTransport, UnreadableExtraCertificatesAreRefused) {
  auto broken_ca = make_system_websocket_transport(WebSocketOptions{{}, std::string("not a certificate")});
  EXPECT_FALSE(broken_ca);
}

TEST(WebSocketTransport, SecureConnectionsVerifyTheServersCertificate) {
  struct Case {
    const char* name;
    const char* certified_name;
    bool certified_loopback_ip;
    const char* host;
    bool trust_test_ca;
    bool accepted;
    const char* server_name;  // the SNI the server saw, when accepted
  } cases[] = {
      {"trusted CA and matching name", "localhost", false, "localhost", true, true, "server name localhost"},
      {"certificate for another host", "other.example", false, "localhost", true, false, nullptr},
      {"system roots only", "localhost", false, "localhost", false, false, nullptr},
      {"address in the certificate", "localhost", true, "127.0.0.1", true, true, "server name (none)"},
      {"address not in the certificate", "localhost", false, "127.0.0.1", true, false, nullptr},
  };
  runtime::Runtime runtime(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificates = certificates_for(c.certified_name, c.certified_loopback_ip);
    auto events = std::make_shared<Events>();
    auto server = websocket_server(
        events,
        [](auto& ws, Events& events) -> asio::awaitable<void> {
          ws.text(true);
          co_await ws.async_write(asio::buffer(std::string("over tls")), asio::use_awaitable);
          co_await read_until_gone(ws, events);
        },
        server_tls(certificates));
    auto transport = make_transport(c.trust_test_ca ? std::optional(certificates.ca_pem) : std::nullopt);
    auto connection = run_sync(runtime, transport->connect(server->url("wss", c.host), {}));
    if (!c.accepted) {
      ASSERT_FALSE(connection);
      EXPECT_NE(connection.error().find("certificate"), std::string::npos) << connection.error();
      continue;
    }
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_TRUE(events->has(c.server_name)) << events->notes();
    auto item = run_sync(runtime, (*connection)->next(), std::chrono::seconds(5));
    EXPECT_EQ(item.kind, Kind::text);
    EXPECT_EQ(item.data, "over tls");
  }
}

TEST(WebSocketTransport, SilentServerRunsOutTheHandshakeTime) {
  struct Case {
    const char* scheme;
    const char* step;
  } cases[] = {{"ws", "WebSocket upgrade"}, {"wss", "TLS handshake"}};
  runtime::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto events = std::make_shared<Events>();
    TestServer server([events](tcp::socket socket) { return stay_silent(std::move(socket), events); });
    auto transport = make_transport(std::nullopt, WebSocketTimeouts{2s, 200ms});
    const auto start = SteadyClock::now();
    auto result = run_sync(runtime, transport->connect(server.url(c.scheme, "localhost"), {}));
    const auto elapsed = SteadyClock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.step), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    EXPECT_GE(elapsed, 180ms);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_TRUE(events->wait_for("client closed the socket")) << "the abandoned attempt keeps its socket open";
  }
}

enum class Cancel { by_signal, by_losing_a_timeout_race };

// Runs `operation` on a strand and cancels it once `ready` returns; the operation must end by
// throwing operation_aborted. With `by_losing_a_timeout_race`, it races a 200 ms with_timeout.
template <class T>
void expect_cancelled_promptly(runtime::Runtime& runtime, Cancel how, asio::awaitable<T> operation,
                               const std::function<bool()>& ready) {
  if (how == Cancel::by_losing_a_timeout_race) {
    ASSERT_TRUE(ready());
    const auto start = SteadyClock::now();
    auto result = run_sync(runtime, runtime::with_timeout(200ms, std::move(operation)), std::chrono::seconds(5));
    EXPECT_FALSE(result.has_value());
    EXPECT_LT(SteadyClock::now() - start, 1500ms);
    return;
  }
  auto strand = asio::make_strand(runtime.executor());
  // Owned with the operation's handler: a test that gives up early leaves nothing it refers to.
  struct Cancellable {
    asio::cancellation_signal signal;
    std::promise<std::exception_ptr> finished;
  };
  auto cancellable = std::make_shared<Cancellable>();
  auto outcome = cancellable->finished.get_future();
  asio::co_spawn(strand, std::move(operation),
                 asio::bind_cancellation_slot(cancellable->signal.slot(), [cancellable](std::exception_ptr error, T) {
                   cancellable->finished.set_value(error);
                 }));
  ASSERT_TRUE(ready());
  const auto start = SteadyClock::now();
  asio::post(strand, [cancellable] { cancellable->signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the cancelled operation never ended";
  EXPECT_LT(SteadyClock::now() - start, 1s);
  auto error = outcome.get();
  ASSERT_TRUE(error) << "the operation ended without noticing the cancellation";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(WebSocketTransport, CancellingAConnectEndsItAndClosesTheSocket) {
  runtime::Runtime runtime(4);
  for (auto how : {Cancel::by_signal, Cancel::by_losing_a_timeout_race}) {
    SCOPED_TRACE(how == Cancel::by_signal ? "signal" : "with_timeout");
    auto events = std::make_shared<Events>();
    TestServer server([events](tcp::socket socket) { return stay_silent(std::move(socket), events); });
    auto transport = make_transport();  // the default 30 s limits: only the cancellation can end it
    const bool signalled = how == Cancel::by_signal;
    expect_cancelled_promptly(runtime, how, transport->connect(server.url("ws"), {}),
                              [&] { return !signalled || events->wait_for("accepted"); });
    EXPECT_TRUE(events->wait_for("client closed the socket"));
  }
}

TEST(WebSocketTransport, CancellingAReadEndsItAndLeavesTheConnectionFailed) {
  runtime::Runtime runtime(4);
  for (auto how : {Cancel::by_signal, Cancel::by_losing_a_timeout_race}) {
    SCOPED_TRACE(how == Cancel::by_signal ? "signal" : "with_timeout");
    auto events = std::make_shared<Events>();
    auto server = websocket_server(events, [](auto& ws, Events& events) { return read_until_gone(ws, events); });
    auto transport = make_transport();
    auto connection = run_sync(runtime, transport->connect(server->url("ws"), {}));
    ASSERT_TRUE(connection) << connection.error();
    expect_cancelled_promptly(runtime, how, (*connection)->next(), [] {
      std::this_thread::sleep_for(50ms);  // lets the read start; a cancellation before it must work too
      return true;
    });
    auto after = run_sync(runtime, (*connection)->next(), std::chrono::seconds(2));
    EXPECT_EQ(after.kind, Kind::error);
    connection->reset();
    EXPECT_TRUE(events->wait_for("client gone without a close frame")) << events->notes();
  }
}

TEST(WebSocketTransport, DroppingAConnectionClosesItWithoutACloseFrame) {
  runtime::Runtime runtime(4);
  auto certificates = certificates_for("localhost");
  auto transport = make_transport(certificates.ca_pem);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto events = std::make_shared<Events>();
    auto server = websocket_server(
        events, [](auto& ws, Events& events) { return read_until_gone(ws, events); },
        tls ? server_tls(certificates) : nullptr);
    auto connection = run_sync(runtime, transport->connect(server->url(tls ? "wss" : "ws", "localhost"), {}));
    ASSERT_TRUE(connection) << connection.error();
    const auto start = SteadyClock::now();
    connection->reset();
    EXPECT_TRUE(events->wait_for("client gone without a close frame")) << events->notes();
    EXPECT_LT(SteadyClock::now() - start, 1s);
    EXPECT_FALSE(events->has("close frame from the client"));
  }
}

TEST(WebSocketTransport, AServiceThatGoesDeafIsGivenUpAfterTheIdleLimitAndTheStreamConnectsAgain) {
  // The service completes the upgrade and then reads nothing: the ping goes unanswered.
  runtime::Runtime runtime(2);
  websocket_contract::WebSocketServer server;
  server.set_script({.then = websocket_contract::Script::Then::hold});
  auto transport = make_transport(std::nullopt, WebSocketTimeouts{2s, 2s, 400ms});

  auto connection = run_sync(runtime, transport->connect(server.url(), {}));
  ASSERT_TRUE(connection) << connection.error();
  const auto start = SteadyClock::now();
  auto item = run_sync(runtime, (*connection)->next(), std::chrono::seconds(5));
  const auto elapsed = SteadyClock::now() - start;
  EXPECT_EQ(item.kind, Kind::error);
  EXPECT_NE(item.data.find("timeout"), std::string::npos) << item.data;
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 1500ms);

  // The event stream counts it as a lost connection: the schedule's delay, then a new attempt.
  testing::RunningEventStream stream(runtime, transport, server.base_url(), "secret");
  ASSERT_TRUE(server.wait_for_upgrades(2, 5s));
  const auto first = SteadyClock::now();
  ASSERT_TRUE(server.wait_for_upgrades(3, 5s)) << "the stream stayed on a deaf connection";
  EXPECT_GE(SteadyClock::now() - first, 350ms);
  EXPECT_EQ(stream.delays(), (std::vector<long>{2}));
  EXPECT_TRUE(stream.stop());
}

}  // namespace

namespace websocket_contract {
using BeastMaker = SystemWebSocketMaker</*broken_frame_is_error=*/true, /*sends_pings=*/true>;
INSTANTIATE_TYPED_TEST_SUITE_P(Beast, WebSocketTransportContract, BeastMaker);
}  // namespace websocket_contract
}  // namespace lindevar::network
