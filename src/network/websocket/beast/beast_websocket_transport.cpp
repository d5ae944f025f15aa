// The Linux WebSocket transport: Boost.Beast over Asio sockets and OpenSSL.
//
// Every operation on a stream runs on the stream's strand, because the awaiting coroutine may
// resume on any thread of the io_context. The coroutine does not wait for a stream operation
// directly: it waits for whichever comes first of the operation, its time limit or its own
// cancellation, and the stream's state lives in a shared Session that outlives any operation
// left behind. That is what lets a time-out or a cancellation end a step at once (even name
// resolution, which Asio cannot interrupt) and a dropped connection close its socket safely.

#include <openssl/ssl.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "network/websocket.hpp"
#include "network/websocket/ws_url.hpp"

namespace lindevar::network {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

bool is_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// ---------------------------------------------------------------------------------------------
// The layer under Beast's WebSocket stream

// Passes the upgrade and every read through, but never lets Beast close politely. Once Beast is
// closing (the server's close frame, a protocol violation), its close frame is dropped unsent and
// its teardown closes the TCP socket at once, with no TLS close_notify and no wait for the server
// to end the connection: Beast arms no timer for that wait, so a silent server would hold the read.
template <class Next>
class AbruptLayer {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit AbruptLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Set once the upgrade is through; false from then on means Beast is closing. Before, every
  // write goes out.
  std::function<bool()> open;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // After the upgrade Beast writes only pings and pongs while open, and only its close frame once
  // closing.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto initiate = [this](auto handler, const Buffers& buffers) {
      if (!open || open()) {
        next_.async_write_some(buffers, std::move(handler));
        return;
      }
      const auto size = asio::buffer_size(buffers);
      auto executor = asio::get_associated_executor(handler, get_executor());
      asio::post(executor, beast::bind_front_handler(std::move(handler), error_code{}, size));
    };
    return asio::async_initiate<Token, void(error_code, std::size_t)>(std::move(initiate), token, buffers);
  }

 private:
  Next next_;
};

// Beast's customisation point for ending the connection once it has closed (found by lookup on the
// layer's type). Completes with no error, so that the read reports what Beast saw.
template <class Next, class Handler>
void async_teardown(beast::role_type, AbruptLayer<Next>& layer, Handler&& handler) {
  error_code ignored;
  beast::get_lowest_layer(layer).socket().close(ignored);
  asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// ---------------------------------------------------------------------------------------------
// A stream and everything its operations touch

template <class Next>
struct Session : std::enable_shared_from_this<Session<Next>> {
  static constexpr bool secure = !std::is_same_v<Next, beast::tcp_stream>;
  using Strand = asio::strand<asio::any_io_executor>;

  Session(Strand s, std::shared_ptr<ssl::context>) requires(!secure) : strand(s), resolver(s), deadline(s), ws(s) {}
  Session(Strand s, std::shared_ptr<ssl::context> context) requires(secure)
      : strand(s), tls(std::move(context)), resolver(s), deadline(s), ws(s, *tls) {}

  // The TCP stream, or the TLS stream over it.
  Next& transport() { return ws.next_layer().next_layer(); }

  // Ends every operation in progress and refuses new ones. Callable from any thread.
  void abort() {
    asio::dispatch(strand, [self = this->shared_from_this()] { self->close_now(); });
  }

  // On the strand only.
  void close_now() {
    aborted = true;
    resolver.cancel();
    deadline.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Strand strand;
  std::shared_ptr<ssl::context> tls;  // kept for as long as the stream's SSL object
  tcp::resolver resolver;
  asio::steady_timer deadline;
  websocket::stream<AbruptLayer<Next>> ws;
  websocket::response_type response;  // the upgrade's answer
  beast::flat_buffer buffer;          // the message being read
  bool aborted = false;               // strand only
};

template <class T>
struct Outcome {
  error_code error;  // beast::error::timeout when the step's time ran out
  T value{};
};

// Holds the awaiting coroutine's handler until the first of: the operation's completion, the
// time limit, the coroutine's cancellation.
template <class Handler, class T>
class Waiter {
 public:
  explicit Waiter(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  Handler& handler() { return *handler_; }

  // Resumes the coroutine on its own executor; only the first call does anything. True when this
  // call did. `cancelled` set to operation_aborted makes the coroutine throw it.
  bool finish(error_code cancelled, Outcome<T> outcome) {
    std::optional<Handler> handler;
    decltype(work_) work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.swap(work_);
    }
    asio::post(*work, [h = std::move(*handler), cancelled, outcome = std::move(outcome)]() mutable {
      std::move(h)(cancelled, std::move(outcome));
    });
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<asio::any_io_executor> work_;
  std::optional<Handler> handler_;
};

// Runs `start(session, done)` on the session's strand; the operation it starts must call
// `done(error, value)` there once. The coroutine resumes with that outcome, or sooner: with
// beast::error::timeout once `deadline` passes, or by throwing operation_aborted on terminal
// cancellation. In those two cases the session is aborted and the operation's late outcome dropped.
template <class T, class Next, class Start>
asio::awaitable<Outcome<T>> guarded(std::shared_ptr<Session<Next>> session,
                                    std::optional<SteadyClock::time_point> deadline, Start start) {
  auto initiate = [session, deadline](auto handler, Start start) {
    using W = Waiter<decltype(handler), T>;
    auto waiter = std::make_shared<W>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(waiter->handler());
    if (slot.is_connected()) {
      slot.assign([weak_waiter = std::weak_ptr<W>(waiter),
                   weak_session = std::weak_ptr<Session<Next>>(session)](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
        auto w = weak_waiter.lock();
        if (!w || !w->finish(asio::error::operation_aborted, {})) return;
        if (auto s = weak_session.lock()) s->abort();
      });
    }
    asio::dispatch(session->strand, [session, waiter, deadline, start = std::move(start)]() mutable {
      if (session->aborted) {
        waiter->finish({}, {asio::error::operation_aborted});
        return;
      }
      if (deadline) {
        session->deadline.expires_at(*deadline);
        session->deadline.async_wait([session, waiter](error_code ec) {
          if (ec) return;  // the operation finished first
          if (waiter->finish({}, {beast::error::timeout})) session->close_now();
        });
      }
      start(session, [session, waiter, timed = deadline.has_value()](error_code ec, T value) {
        if (timed) session->deadline.cancel();
        waiter->finish({}, {ec, std::move(value)});
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, Outcome<T>)>(
      std::move(initiate), asio::use_awaitable, std::move(start));
}

// ---------------------------------------------------------------------------------------------
// The connection

struct Received {
  std::string data;
  bool text = false;
};

template <class Next>
class BeastConnection final : public WebSocketConnection {
 public:
  explicit BeastConnection(std::shared_ptr<Session<Next>> session) : session_(std::move(session)) {}
  // No close frame: the socket goes at once, and any read left behind ends with it.
  ~BeastConnection() override { session_->abort(); }

  asio::awaitable<WebSocketItem> next() override {
    using Kind = WebSocketItem::Kind;
    if (last_) co_return *last_;
    auto read = [](auto session, auto done) {
      session->ws.async_read(session->buffer, [session, done](error_code ec, std::size_t) {
        Received received;
        if (!ec) {
          received.text = session->ws.got_text();
          received.data = beast::buffers_to_string(session->buffer.data());
        }
        session->buffer.consume(session->buffer.size());
        done(ec, std::move(received));
      });
    };
    Outcome<Received> outcome;
    try {
      outcome = co_await guarded<Received>(session_, std::nullopt, std::move(read));
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) {
        co_return finish({Kind::error, std::string("WebSocket read failed: ") + e.what()});
      }
      // The read left behind may still be running: no other may start.
      last_ = WebSocketItem{Kind::error, "the WebSocket read was cancelled"};
      throw;
    } catch (const std::exception& e) {
      co_return finish({Kind::error, std::string("WebSocket read failed: ") + e.what()});
    }

    const auto& ec = outcome.error;
    if (!ec) co_return WebSocketItem{outcome.value.text ? Kind::text : Kind::binary, std::move(outcome.value.data)};
    if (ec == websocket::error::closed) co_return finish({Kind::close, {}});
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return finish({Kind::end, {}});
    co_return finish({Kind::error, "WebSocket read failed: " + ec.message()});
  }

 private:
  // The connection's last item: nothing more will be read, and the server gets no goodbye.
  WebSocketItem finish(WebSocketItem item) {
    last_ = std::move(item);
    session_->abort();
    return *last_;
  }

  std::shared_ptr<Session<Next>> session_;
  std::optional<WebSocketItem> last_;  // close, end or error, reported again from then on
};

// ---------------------------------------------------------------------------------------------
// Connecting

// Adapts `done` for an operation that completes with an error code alone.
template <class Done>
auto without_value(Done done) {
  return [done = std::move(done)](error_code ec) { done(ec, {}); };
}

template <class Next>
asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> establish(WebSocketTarget target,
                                                                        std::vector<HttpHeader> headers,
                                                                        WebSocketTimeouts timeouts,
                                                                        std::shared_ptr<ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session<Next>>(asio::make_strand(executor), tls);
  const std::string where = target.host_header;

  // Set up before the first operation starts, so nothing else touches the stream yet.
  if constexpr (Session<Next>::secure) {
    auto& stream = session->transport();
    // No SNI for an address.
    if (!is_address(target.host) && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      co_return fail("cannot set the TLS server name for " + target.host);
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(target.host));
  }
  session->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    request.erase(http::field::user_agent);  // in case the Beast in use adds one
    for (const auto& header : headers) request.insert(header.name, header.value);
  }));
  // Each step below has its own limit. Once open, Beast's idle timer probes the connection: a
  // ping after half the idle limit without a frame, and the socket closed (the read failing with
  // a time-out) when the whole limit passes without one.
  session->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), timeouts.idle, true});

  // Each step's start is a named local: g++ 12 copies a lambda or braced temporary handed to a
  // coroutine inside a co_await expression bytewise, corrupting its strings.
  const auto connect_deadline = SteadyClock::now() + timeouts.connect;
  auto resolve = [host = target.host, port = std::to_string(target.port)](auto s, auto done) {
    s->resolver.async_resolve(host, port, std::move(done));
  };
  auto resolved = co_await guarded<tcp::resolver::results_type>(session, connect_deadline, std::move(resolve));
  if (resolved.error == beast::error::timeout) co_return fail("resolving " + target.host + " timed out");
  if (resolved.error) co_return fail("cannot resolve " + target.host + ": " + resolved.error.message());

  auto open = [endpoints = std::move(resolved.value)](auto s, auto done) {
    beast::get_lowest_layer(s->ws).async_connect(endpoints, std::move(done));
  };
  auto connected = co_await guarded<tcp::endpoint>(session, connect_deadline, std::move(open));
  if (connected.error == beast::error::timeout) co_return fail("connecting to " + where + " timed out");
  if (connected.error) co_return fail("cannot connect to " + where + ": " + connected.error.message());

  if constexpr (Session<Next>::secure) {
    auto secure = [](auto s, auto done) {
      s->transport().async_handshake(ssl::stream_base::client, without_value(std::move(done)));
    };
    auto handshake =
        co_await guarded<std::monostate>(session, SteadyClock::now() + timeouts.handshake, std::move(secure));
    if (handshake.error == beast::error::timeout) co_return fail("the TLS handshake with " + where + " timed out");
    if (handshake.error) co_return fail("the TLS handshake with " + where + " failed: " + handshake.error.message());
  }

  auto request = [host = target.host_header, path = target.request_target](auto s, auto done) {
    s->ws.async_handshake(s->response, host, path, [s, done = std::move(done)](error_code ec) {
      if (!ec) s->ws.next_layer().open = [ws = &s->ws] { return ws->is_open(); };
      done(ec, {});
    });
  };
  auto upgrade = co_await guarded<std::monostate>(session, SteadyClock::now() + timeouts.handshake, std::move(request));
  if (upgrade.error == beast::error::timeout) co_return fail("the WebSocket upgrade at " + where + " timed out");
  if (upgrade.error == websocket::error::upgrade_declined) {
    const auto& response = session->response;
    co_return fail("the server at " + where + " refused the WebSocket upgrade with status " +
                   std::to_string(response.result_int()) + " " + std::string(response.reason()));
  }
  if (upgrade.error) co_return fail("the WebSocket upgrade at " + where + " failed: " + upgrade.error.message());

  co_return std::unique_ptr<WebSocketConnection>(std::make_unique<BeastConnection<Next>>(std::move(session)));
}

class BeastWebSocketTransport final : public WebSocketTransport {
 public:
  BeastWebSocketTransport(WebSocketTimeouts timeouts, std::shared_ptr<ssl::context> tls)
      : timeouts_(timeouts), tls_(std::move(tls)) {}

  asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(std::string url,
                                                                        std::vector<HttpHeader> headers) override {
    // Copied before the first suspension: the transport need not outlive the attempt.
    const auto timeouts = timeouts_;
    auto tls = tls_;
    auto target = parse_websocket_url(url);
    if (!target) co_return fail(target.error());
    if (auto checked = check_upgrade_headers(headers); !checked) co_return fail(checked.error());
    try {
      if (target->secure) {
        co_return co_await establish<beast::ssl_stream<beast::tcp_stream>>(std::move(*target), std::move(headers),
                                                                           timeouts, std::move(tls));
      }
      co_return co_await establish<beast::tcp_stream>(std::move(*target), std::move(headers), timeouts, std::move(tls));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return fail(std::string("WebSocket connect failed: ") + e.what());
    } catch (const std::exception& e) {
      co_return fail(std::string("WebSocket connect failed: ") + e.what());
    }
  }

 private:
  WebSocketTimeouts timeouts_;
  std::shared_ptr<ssl::context> tls_;
};

}  // namespace

Result<std::shared_ptr<WebSocketTransport>> make_system_websocket_transport(WebSocketOptions options) {
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return fail("cannot load the system's trusted certificates: " + ec.message());
    if (options.extra_ca_pem) {
      tls->add_certificate_authority(asio::buffer(*options.extra_ca_pem), ec);
      if (ec) return fail("the extra CA certificates cannot be read: " + ec.message());
    }
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail("cannot require certificate verification: " + ec.message());
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    return std::shared_ptr<WebSocketTransport>(
        std::make_shared<BeastWebSocketTransport>(options.timeouts, std::move(tls)));
  } catch (const std::exception& e) {
    return fail(std::string("cannot set up the WebSocket transport: ") + e.what());
  }
}

}  // namespace lindevar::network
