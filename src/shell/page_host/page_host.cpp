#include "shell/page_host/page_host.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "json/json.hpp"
#include "runtime/channel.hpp"
#include "runtime/event_set.hpp"
#include "runtime/first_of.hpp"
#include "shell/page_host/page_budget.hpp"
#include "shell/page_host/page_gate.hpp"
#include "shell/page_host/page_proof.hpp"
#include "shell/page_host/page_session.hpp"
#include "shell/page_host/page_slots.hpp"
#include "shell/page_host/transport_script.hpp"
#include "util/ascii.hpp"

namespace lindevar::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The page only ever sends GETs; a body is tolerated, not read for anything.
constexpr std::size_t kMaxRequestBody = 4096;
constexpr std::uint32_t kMaxRequestHeader = 64 * 1024;
// What a frame waiting for the main thread costs beyond its text, so that a flood of tiny frames
// is cut off too.
constexpr std::size_t kFrameOverhead = 256;
// A handshake frame holds a nonce or a proof and little else; so does an ack.
constexpr std::size_t kMaxHandshakeFrame = 1024;
// Sessions kept at most, with their connections or waiting for them: past it, the one that has
// waited longest goes. The budget bounds what they hold; this bounds how many there are.
constexpr std::size_t kMaxSessions = 256;
constexpr std::uint16_t kUnknownData = static_cast<std::uint16_t>(boost::beast::websocket::close_code::unknown_data);
constexpr std::string_view kHostPrefix = "/.lindevar/";
constexpr std::chrono::milliseconds kAcceptRetry{50};
// How long a closed connection's socket stays open at most for its operations to come back.
constexpr std::chrono::seconds kCloseFallback{2};
// How often the host measures its own lag while a connection may owe time for its slot.
constexpr std::chrono::milliseconds kLagTick{20};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

const std::string kTransportTag = "<script src=\"" + std::string(kTransportScriptPath) + "\"></script>";

// The transport must exist before any script of the page runs: its tag goes first into <head>, or
// else before the first script.
std::string with_transport_tag(std::string html) {
  const std::string lower = util::ascii_lower(html);
  std::size_t at = std::string::npos;
  for (auto head = lower.find("<head"); head != std::string::npos; head = lower.find("<head", head + 1)) {
    const std::size_t after = head + 5;
    if (after < lower.size() &&
        (lower[after] == '>' || util::ascii_is_html_space(lower[after]) || lower[after] == '/')) {
      at = lower.find('>', after);
      if (at != std::string::npos) ++at;
      break;
    }
  }
  if (at == std::string::npos) at = lower.find("<script");
  if (at == std::string::npos) at = html.size();
  html.insert(at, kTransportTag);
  return html;
}

std::vector<std::string_view> headers(const Request& request, http::field field) {
  std::vector<std::string_view> values;
  for (auto [it, end] = request.equal_range(field); it != end; ++it) values.emplace_back(it->value());
  return values;
}

// Every answer: never cached, never sniffed into another type, never framed by another page, and
// never named in a Referer.
Response answer(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.keep_alive(request.keep_alive());
  return response;
}

Response text_answer(const Request& request, http::status status, std::string_view content_type, std::string body) {
  Response response = answer(request, status);
  response.set(http::field::content_type, content_type);
  const auto size = body.size();
  response.body() = std::move(body);
  response.prepare_payload();
  if (request.method() == http::verb::head) {
    response.body().clear();
    response.content_length(size);
  }
  return response;
}

Response plain_answer(const Request& request, http::status status, std::string text) {
  return text_answer(request, status, "text/plain; charset=utf-8", std::move(text));
}

// One accepted socket on its own strand: HTTP first, a tab once upgraded.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, std::shared_ptr<const HostLag> lag)
      : ws(std::move(socket)), ending(ws.get_executor()), held(ws.get_executor()), lag(std::move(lag)) {}

  asio::any_io_executor strand() { return ws.get_executor(); }

  // Ends the connection: the peer hears the end at once and every operation on the socket comes
  // back aborted, which ends whatever awaits it. The socket itself is closed only once nothing is
  // pending on it, when the connection goes: closesocket() is documented to abort a pending
  // receive, but under Wine that receive is now and then never completed, and an io_context then
  // waits for it forever (tests/README.md). Should an operation outlive the cancel, the socket is
  // closed all the same after kCloseFallback. On the strand.
  void close() {
    // First, so that its session counts its time without a connection from before the tab can
    // see the end.
    if (ended) std::exchange(ended, nullptr)();
    if (outgoing) outgoing->close();
    if (closed) return;
    closed = true;
    auto& stream = beast::get_lowest_layer(ws);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // CancelIoEx on Windows: every pending operation completes with ERROR_OPERATION_ABORTED.
    stream.cancel();
    held.cancel();
    // Also cancels end_within()'s wait.
    ending.expires_after(kCloseFallback);
    ending.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) beast::get_lowest_layer(self->ws).close();
    });
  }
  // From any thread.
  void close_soon() { asio::post(strand(), [self = shared_from_this()] { self->close(); }); }
  // Closes the connection after `grace` unless it has ended by then: for a writer that still has
  // its last words to write to a tab that may not read them. On the strand.
  void end_within(std::chrono::milliseconds grace) {
    if (closed) return;
    ending.expires_after(grace);
    ending.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();
    });
  }

  // Around every wait on the peer: for what it has to send, or for it to read what the host wrote.
  // Only that time counts against its slot, less the host's own lag (page_slots.hpp).
  void await_peer() { slot.await_peer(SlotLedger::Clock::now()); }
  void peer_answered() {
    const auto now = SlotLedger::Clock::now();
    slot.peer_answered(now, lag->at(now));
  }

  WebSocket ws;
  // What its writer writes once it is a tab's, and a sender of its own for what the connection
  // itself has to say (a refusal).
  std::optional<runtime::ChannelReceiver<Outgoing>> outgoing;
  std::optional<runtime::ChannelSender<Outgoing>> own_words;
  asio::steady_timer ending;
  // A refusal held back for a test (PageHostSetup::slow_steps).
  asio::steady_timer held;
  // Runs once when the connection is closed, on the strand.
  std::function<void()> ended;
  // close() has run; on the strand.
  bool closed = false;
  // What it owes for its slot; a tab owes nothing and keeps it.
  SlotLedger slot;
  const std::shared_ptr<const HostLag> lag;
  // Its tab holds a session answer: when the host stops, it hears bye before the connection ends.
  std::atomic<bool> hears_bye{false};
};

// A handshake frame as read, within its size cap.
struct HandshakeFrame {
  enum class Read { message, ended, refused } read = Read::ended;
  Json message;

  std::optional<std::string> text(const char* name) const {
    auto it = message.find(name);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::optional<std::string> hex64(const char* name) const {
    auto value = text(name);
    if (!value || !is_hex64(*value)) return std::nullopt;
    return value;
  }
  bool is(std::string_view kind) const { return read == Read::message && text("kind") == kind; }
};

// Whether a tab's frame is an acknowledgement: nullopt when it is not one (it is a numbered frame
// of the page); else the count it acknowledges, or nullopt inside when it is malformed.
std::optional<std::optional<std::uint64_t>> read_ack(std::string_view text) {
  // An ack is a tiny object; anything larger is the page's, not parsed here.
  if (text.size() > kMaxHandshakeFrame) return std::nullopt;
  auto message = json::parse_document(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto kind = message->find("kind");
  if (kind == message->end() || *kind != "ack") return std::nullopt;
  auto received = message->find("received");
  if (received == message->end() || !received->is_number_unsigned()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(received->get<std::uint64_t>());
}

asio::awaitable<bool> slept_until(runtime::Clock& clock, runtime::Clock::time_point deadline) {
  co_await clock.sleep_until(deadline);
  co_return true;
}

class Core : public std::enable_shared_from_this<Core> {
  static constexpr std::uint64_t kAcceptor = 0;  // connections count from 1

 public:
  Core(asio::any_io_executor executor, PageHostSetup setup)
      : setup_(std::move(setup)),
        own_clock_(setup_.clock ? nullptr : std::make_unique<runtime::SystemClock>()),
        clock_(setup_.clock ? *setup_.clock : *own_clock_),
        budget_(std::make_shared<PageBudget>(setup_.limits.max_pending_bytes)),
        executor_(std::move(executor)),
        acceptor_strand_(asio::make_strand(executor_)),
        acceptor_(acceptor_strand_),
        accept_pause_(acceptor_strand_) {}

  Result<std::uint16_t> listen() {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol(), ec);
#ifdef _WIN32
    // Nobody else may bind the port beside us and catch the browser's launch.
    using exclusive_address = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    if (!ec) acceptor_.set_option(exclusive_address(true), ec);
#endif
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    auto bound = ec ? tcp::endpoint() : acceptor_.local_endpoint(ec);
    if (ec) return fail("cannot listen on 127.0.0.1: " + ec.message());
    gate_.emplace(bound.port(), clock_);
    {
      std::lock_guard lock(mutex_);
      live_.emplace(kAcceptor, std::weak_ptr<Connection>());
    }
    asio::co_spawn(acceptor_strand_, accept_loop(shared_from_this()), [](std::exception_ptr) {});
    asio::co_spawn(asio::make_strand(executor_), reap(shared_from_this()), [](std::exception_ptr) {});
    asio::co_spawn(asio::make_strand(executor_), measure_lag(shared_from_this()), [](std::exception_ptr) {});
    return bound.port();
  }

  PageGate& gate() { return *gate_; }

  void emit(std::string event, Json payload) {
    to_main([self = shared_from_this(), event = std::move(event), payload = std::move(payload)] {
      for (const auto& [id, session] : self->main_sessions_)
        if (session->bridge)
          for (const Json& message : session->bridge->event_messages(event, payload)) session->push(message);
    });
  }

  void cut_tabs() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, weak] : live_)
      if (auto connection = weak.lock(); connection && connection->slot.is_tab()) connection->close_soon();
  }

  // Stops accepting; every tab in a session hears bye and then loses its connection, every other
  // connection is closed at once; nothing waits for them.
  void shut() {
    std::vector<std::shared_ptr<Connection>> open;
    std::vector<std::shared_ptr<PageSession>> sessions;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const auto& [id, weak] : live_)
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      for (auto& [key, session] : sessions_) sessions.push_back(session);
    }
    reap_wake_.raise(0);
    lag_wake_.raise(0);
    asio::post(acceptor_strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->accept_pause_.cancel();
    });
    // In a session, a connection's writer takes bye after what it owes and ends it (one that
    // cannot write to its tab is closed within the head limit all the same); a launch that waits
    // for its confirm says bye when the confirm comes, for the tab has its session answer.
    for (const auto& session : sessions) session->say_bye();
    for (const auto& connection : open)
      asio::post(connection->strand(), [connection, grace = setup_.limits.head] {
        if (connection->hears_bye) connection->end_within(grace);
        else connection->close();
      });
    for (const auto& session : sessions) forget(session, /*close=*/false);
  }

  void wait(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, grace, [this] { return live_.empty(); });
  }

 private:
  using SessionKey = std::pair<std::string, std::string>;  // secret, page load

  void to_main(std::function<void()> work) {
    if (setup_.post_to_main) setup_.post_to_main(std::move(work));
  }
  // Where a newcomer stands: admitted under `id`; or to look again after `wait`; or neither, when
  // the host is stopping.
  struct Admission {
    std::optional<std::uint64_t> id;
    std::chrono::nanoseconds wait{0};
  };

  // When every slot is taken, the connection that has kept the host waiting longest makes room,
  // whatever it is doing, once that time is past `eviction_grace` (page_slots.hpp): so no local
  // program can crowd out the user's browser, however slow the machine makes the host's own steps.
  Admission admit(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> given_up;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      newcomer_waits_ = false;
      if (stopping_) return {};
      if (live_.size() - live_.count(kAcceptor) >= setup_.limits.max_connections) {
        auto room = make_room_for_newcomer();
        if (!room.connection) {
          newcomer_waits_ = true;
          return {.wait = room.look_again};
        }
        given_up = std::move(room.connection);
      }
      id = ++last_connection_;
      live_.emplace(id, connection);
    }
    if (given_up) given_up->close_soon();
    // It may owe time for its slot: the host's lag is measured from now on.
    lag_wake_.raise(0);
    return {.id = id};
  }

  struct MadeRoom {
    std::shared_ptr<Connection> connection;  // given up, already out of live_
    std::chrono::nanoseconds look_again{0};  // else: when one may be
  };

  // Under mutex_.
  MadeRoom make_room_for_newcomer() {
    std::vector<std::uint64_t> ids;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<SlotLedger*> ledgers;
    for (const auto& [id, weak] : live_) {
      auto connection = weak.lock();
      if (!connection) continue;
      ids.push_back(id);
      ledgers.push_back(&connection->slot);
      connections.push_back(std::move(connection));
    }
    const auto now = SlotLedger::Clock::now();
    const auto room = make_room(ledgers, now, setup_.limits.eviction_grace, lag_->at(now));
    if (!room.given_up) return {.look_again = room.look_again};
    live_.erase(ids[*room.given_up]);
    return {.connection = std::move(connections[*room.given_up])};
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    live_.erase(id);
    ended_.notify_all();
    // A newcomer waiting for room takes the slot at once.
    if (auto self = weak_from_this().lock(); self && newcomer_waits_) {
      newcomer_waits_ = false;
      asio::post(acceptor_strand_, [self] { self->accept_pause_.cancel(); });
    }
  }

  // Counts as live, so that stop() also waits for the port to be closed.
  asio::awaitable<void> accept_loop(std::shared_ptr<Core> self) {
    struct Leave {
      Core* core;
      ~Leave() { core->leave(kAcceptor); }
    } leave{this};
    for (;;) {
      // Each connection gets a strand: the run time has many threads and a stream is not thread-safe.
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::any_io_executor(asio::make_strand(executor_)), use_tuple);
      if (!acceptor_.is_open()) co_return;
      if (ec) {
        // Mostly no descriptor left: trying again at once would only spin.
        asio::steady_timer pause(acceptor_strand_, kAcceptRetry);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      // Messages go out whole at once, not held back for the acknowledgement of their beginning:
      // the tab's acks and calls are small, and wait for them.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(std::move(socket), lag_);
      // While it waits for room, the next ones wait in the system's queue behind it; it waits no
      // longer than a request may take to arrive.
      auto admission = admit(connection);
      const auto deadline = std::chrono::steady_clock::now() + setup_.limits.head;
      while (!admission.id && admission.wait.count() > 0 && std::chrono::steady_clock::now() < deadline) {
        accept_pause_.expires_after(admission.wait);
        co_await accept_pause_.async_wait(use_tuple);
        admission = admit(connection);
      }
      if (!admission.id) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(connection->ws).socket().close(ignored);
        if (!acceptor_.is_open()) co_return;
        continue;
      }
      auto strand = connection->strand();
      asio::co_spawn(strand, serve(self, std::move(connection), *admission.id), [](std::exception_ptr) {});
    }
  }

  // g++ 12 mishandles temporaries with destructors inside co_await expressions (it frees them
  // twice), so every argument of an awaited call below is a named local.
  asio::awaitable<void> serve(std::shared_ptr<Core> self, std::shared_ptr<Connection> connection, std::uint64_t id) {
    struct Leave {
      Core* core;
      std::uint64_t id;
      ~Leave() { core->leave(id); }
    } leave{this, id};
    auto& stream = connection->ws.next_layer();
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      // Room for the cookies other programs on 127.0.0.1 leave in the browser.
      parser.header_limit(kMaxRequestHeader);
      stream.expires_after(setup_.limits.head);
      connection->await_peer();
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      connection->peer_answered();
      if (ec == http::error::body_limit) {
        Request head = parser.release();
        head.keep_alive(false);
        Response refusal = plain_answer(head, http::status::payload_too_large, "the request is too large");
        connection->await_peer();
        co_await http::async_write(stream, refusal, use_tuple);
        connection->peer_answered();
      }
      if (ec) break;
      Request request = parser.release();
      const bool upgrade = websocket::is_upgrade(request);
      std::optional<Response> response = route(request, upgrade);
      if (!response) {
        co_await run_tab(self, connection, request, id);
        co_return;
      }
      stream.expires_after(setup_.limits.head);
      connection->await_peer();
      auto [wec, written] = co_await http::async_write(stream, *response, use_tuple);
      connection->peer_answered();
      if (wec || !response->keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->close();
  }

  // The answer to one request; nullopt when it opens a tab.
  std::optional<Response> route(const Request& request, bool upgrade) {
    const auto admitted = gate_->admit(GateRequest{
        .target = request.target(),
        .hosts = headers(request, http::field::host),
        .origins = headers(request, http::field::origin),
        .websocket_upgrade = upgrade,
    });
    if (!admitted) {
      Response refusal = answer(request, http::status::forbidden);
      refusal.keep_alive(false);
      refusal.prepare_payload();
      return refusal;
    }

    const std::string_view target = *admitted;
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (upgrade) {
      if (path == kBridgeSocketPath) return std::nullopt;
      return plain_answer(request, http::status::not_found, "not found");
    }
    const bool readable = request.method() == http::verb::get || request.method() == http::verb::head;
    if (!readable) {
      Response refusal = plain_answer(request, http::status::method_not_allowed, "method not allowed");
      refusal.set(http::field::allow, "GET, HEAD");
      return refusal;
    }
    if (path == kTransportScriptPath)
      return text_answer(request, http::status::ok, "text/javascript; charset=utf-8", std::string(transport_script()));
    if (path.starts_with(kHostPrefix)) return plain_answer(request, http::status::not_found, "not found");
    return page_answer(request, target);
  }

  // As the embedded view gets it: the same bytes, type and policy, plus the transport's tag.
  Response page_answer(const Request& request, std::string_view target) {
    auto served = serve_asset(setup_.assets, setup_.content_security_policy, target);
    if (!served) return plain_answer(request, http::status::internal_server_error, "the page cannot be decoded");
    std::string body(served->body.begin(), served->body.end());
    if (served->mime_type.starts_with("text/html")) body = with_transport_tag(std::move(body));
    Response response = text_answer(request, http::status::ok, served->mime_type, std::move(body));
    if (served->content_security_policy) response.set("Content-Security-Policy", *served->content_security_policy);
    return response;
  }

  // ---- Sessions -------------------------------------------------------------------------------

  // A new session for `secret` and `load`, speaking through `link`; null when the host is stopping.
  std::shared_ptr<PageSession> open_session(const std::string& secret, const std::string& load,
                                            PageSession::Link link, Connection& connection) {
    std::shared_ptr<PageSession> pushed_out;
    std::shared_ptr<PageSession> replaced;
    std::shared_ptr<PageSession> session;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return nullptr;
      session = std::make_shared<PageSession>(++last_session_, secret, load, budget_);
      session->account = open_account(session);
      session->attach(std::move(link), 0);
      connection.hears_bye = true;
      if (sessions_.size() >= kMaxSessions) pushed_out = oldest_detached();
      auto [it, inserted] = sessions_.try_emplace(SessionKey{secret, load}, session);
      if (!inserted) replaced = std::exchange(it->second, session);
    }
    if (pushed_out) forget(pushed_out);
    if (replaced) forget(replaced);
    // Frames the tab sends from now on reach the main thread after this.
    to_main([self = shared_from_this(), session] {
      if (session->dropped()) return;
      std::weak_ptr<PageSession> weak = session;
      session->bridge = std::make_unique<PageBridge>(self->setup_.access, self->setup_.window_label,
                                                     self->setup_.dispatch, [weak](Json message) {
                                                       if (auto to = weak.lock()) to->push(std::move(message));
                                                     });
      self->main_sessions_.insert_or_assign(session->id, session);
    });
    return session;
  }

  struct Resumed {
    std::shared_ptr<PageSession> session;  // null: refused (or the host is stopping)
    bool resumed = false;
    std::uint64_t received = 0;
  };

  // The session the host keeps for `secret` and `load`, now speaking through `link`, or a new one
  // when there is none (any more). Refused when the tab says it took more than it was sent.
  Resumed resume_session(const std::string& secret, const std::string& load, std::uint64_t taken,
                         PageSession::Link link, Connection& connection) {
    std::shared_ptr<PageSession> expired;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
      auto it = sessions_.find(SessionKey{secret, load});
      if (it != sessions_.end()) {
        auto session = it->second;
        if (!session->doomed() && !past_retention(*session, clock_.now())) {
          auto attached = session->attach(std::move(link), taken);
          if (!attached.ok) return {};
          connection.hears_bye = true;
          // The connection it had is ended: it reads nothing more for the session.
          if (attached.close_before) attached.close_before();
          return {.session = std::move(session), .resumed = true, .received = attached.received};
        }
        expired = std::move(session);
        sessions_.erase(it);
      }
    }
    if (expired) forget(expired);
    auto session = open_session(secret, load, std::move(link), connection);
    return {.session = std::move(session)};
  }

  bool past_retention(const PageSession& session, runtime::Clock::time_point now) const {
    const auto since = session.detached_since();
    return since && now - *since >= setup_.limits.session_retention;
  }

  // Under mutex_: the session that has been without a connection the longest.
  std::shared_ptr<PageSession> oldest_detached() {
    std::shared_ptr<PageSession> oldest;
    std::optional<runtime::Clock::time_point> oldest_since;
    for (const auto& [key, session] : sessions_) {
      const auto since = session->detached_since();
      if (since && (!oldest_since || *since < *oldest_since)) {
        oldest = session;
        oldest_since = since;
      }
    }
    if (oldest) sessions_.erase(SessionKey{oldest->secret, oldest->load});
    return oldest;
  }

  // Past its share of the budget, a session is dropped whole; from another thread, as the budget
  // cuts it while a push holds a session's lock.
  std::shared_ptr<PageBudget::Account> open_account(const std::shared_ptr<PageSession>& session) {
    return budget_->open([weak_core = weak_from_this(), weak = std::weak_ptr(session)] {
      auto core = weak_core.lock();
      auto cut = weak.lock();
      if (!core || !cut) return;
      cut->doom();
      asio::post(core->executor_, [core, cut] { core->forget(cut); });
    });
  }

  // Drops the session whole: its kept messages, its subscriptions and its connection (unless
  // `close` is false: the connection then ends by itself).
  void forget(const std::shared_ptr<PageSession>& session, bool close = true) {
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(SessionKey{session->secret, session->load});
      if (it != sessions_.end() && it->second == session) sessions_.erase(it);
    }
    auto close_connection = session->drop();
    if (close && close_connection) close_connection();
    to_main([self = shared_from_this(), session] {
      self->main_sessions_.erase(session->id);
      session->bridge.reset();
    });
  }

  void forget_sessions_of(const std::vector<std::string>& secrets) {
    std::vector<std::shared_ptr<PageSession>> gone;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, session] : sessions_)
        if (std::ranges::find(secrets, key.first) != secrets.end()) gone.push_back(session);
    }
    for (const auto& session : gone) forget(session);
  }

  // Drops the sessions kept past their retention, on the host's clock; the next is looked at when
  // its time comes or when a session loses its connection. Holds the core until it stops.
  asio::awaitable<void> reap(std::shared_ptr<Core> /*self*/) {
    for (;;) {
      std::vector<std::shared_ptr<PageSession>> expired;
      std::optional<runtime::Clock::time_point> next;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) co_return;
        const auto now = clock_.now();
        for (const auto& [key, session] : sessions_) {
          const auto since = session->detached_since();
          if (!since) continue;
          const auto due = *since + setup_.limits.session_retention;
          if (due <= now) expired.push_back(session);
          else if (!next || due < *next) next = due;
        }
      }
      for (const auto& session : expired) forget(session);
      try {
        if (next) {
          auto woken = reap_wake_.wait();
          auto slept = slept_until(clock_, *next);
          co_await runtime::first_of(std::move(woken), std::move(slept));
        } else {
          co_await reap_wake_.wait();
        }
      } catch (const std::exception&) {
        co_return;  // the clock is gone
      }
      reap_wake_.clear(0);
    }
  }

  // The host's lag, measured by a tick every kLagTick while a connection that is not a tab is open
  // (only such a one owes time for its slot); idle otherwise. Holds the core until it stops.
  asio::awaitable<void> measure_lag(std::shared_ptr<Core> /*self*/) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      bool owing = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) co_return;
        for (const auto& [id, weak] : live_)
          if (auto connection = weak.lock(); connection && !connection->slot.is_tab()) owing = true;
      }
      if (!owing) {
        lag_->idle();
        co_await lag_wake_.wait();
        lag_wake_.clear(0);
        continue;
      }
      const auto due = SlotLedger::Clock::now() + kLagTick;
      lag_->expect(due);
      tick.expires_at(due);
      co_await tick.async_wait(use_tuple);
      lag_->arrived(SlotLedger::Clock::now());
    }
  }

  // ---- A tab's connection ------------------------------------------------------------------------

  // Ends a bridge with a close frame of `code`, without waiting for the peer's answer to it: a
  // peer that never answers must not hold its slot. Only while nothing else writes to the stream.
  asio::awaitable<void> close_at_once(std::shared_ptr<Connection> connection, websocket::close_code code) {
    const auto value = static_cast<std::uint16_t>(code);
    // FIN and the close opcode, two bytes of payload, unmasked as a server's frames are.
    const std::array<std::uint8_t, 4> frame{0x88, 0x02, static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value & 0xff)};
    auto& stream = connection->ws.next_layer();
    stream.expires_after(setup_.limits.head);
    auto buffer = asio::buffer(frame);
    connection->await_peer();
    // Not once closed: close() cancels only a hold already begun.
    if (setup_.slow_steps.refusal > std::chrono::milliseconds::zero() && !connection->closed) {
      connection->held.expires_after(setup_.slow_steps.refusal);
      co_await connection->held.async_wait(use_tuple);
    }
    if (!connection->closed) co_await asio::async_write(stream, buffer, use_tuple);
    connection->peer_answered();
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->close();
  }

  // One handshake frame, read a piece at a time so that no more than the cap is ever held. The
  // whole frame is one wait on the tab.
  asio::awaitable<HandshakeFrame> read_handshake_frame(std::shared_ptr<Connection> connection) {
    auto& ws = connection->ws;
    std::string text;
    std::array<char, kMaxHandshakeFrame + 1> chunk{};
    connection->await_peer();
    do {
      auto buffer = asio::buffer(chunk.data(), kMaxHandshakeFrame + 1 - text.size());
      auto [ec, n] = co_await ws.async_read_some(buffer, use_tuple);
      if (ec) co_return HandshakeFrame{};
      text.append(chunk.data(), n);
      if (text.size() > kMaxHandshakeFrame || !ws.got_text()) co_return HandshakeFrame{HandshakeFrame::Read::refused};
    } while (!ws.is_message_done());
    connection->peer_answered();
    auto message = json::parse_document(text);
    if (!message || !message->is_object()) co_return HandshakeFrame{HandshakeFrame::Read::refused};
    co_return HandshakeFrame{HandshakeFrame::Read::message, std::move(*message)};
  }

  // The host's own steps made slow, where a test asks for it.
  asio::awaitable<void> slow_step(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds delay) {
    if (delay <= std::chrono::milliseconds::zero()) co_return;
    asio::steady_timer timer(connection->strand(), delay);
    co_await timer.async_wait(use_tuple);
  }

  // The handshake, within the head limit: hello, challenge, the tab's proof, the session answer
  // with the host's proof and, after a launch, the tab's confirm. The session the connection now
  // speaks for; null when it ended, or was refused with a close frame of 1008.
  // `sender` lives in run_tab()'s frame, which awaits this one.
  asio::awaitable<std::shared_ptr<PageSession>> handshake(std::shared_ptr<Connection> connection, std::uint64_t id,
                                                          const runtime::ChannelSender<Outgoing>& sender) {
    auto& ws = connection->ws;
    asio::steady_timer deadline(connection->strand(), setup_.limits.head);
    deadline.async_wait([connection](boost::system::error_code ec) {
      if (!ec) connection->close();
    });
    const auto refuse = websocket::close_code::policy_error;

    auto hello = co_await read_handshake_frame(connection);
    if (hello.read == HandshakeFrame::Read::ended) co_return nullptr;
    const auto tab_nonce = hello.hex64("nonce");
    if (!hello.is("hello") || !tab_nonce) {
      co_await close_at_once(connection, refuse);
      co_return nullptr;
    }
    auto host_nonce = random_hex64();
    if (!host_nonce) co_return nullptr;
    co_await slow_step(connection, setup_.slow_steps.challenge);
    const std::string challenge = json::write_compact(Json{{"kind", "challenge"}, {"nonce", *host_nonce}});
    auto challenge_buffer = asio::buffer(challenge);
    connection->await_peer();
    auto [wec, written] = co_await ws.async_write(challenge_buffer, use_tuple);
    connection->peer_answered();
    if (wec) co_return nullptr;

    auto claim = co_await read_handshake_frame(connection);
    if (claim.read == HandshakeFrame::Read::ended) co_return nullptr;
    const Nonces nonces{*host_nonce, *tab_nonce};
    const auto proof = claim.hex64("proof");
    const auto load = claim.hex64("load");
    const auto link = [&] {
      return PageSession::Link{.id = id, .sender = sender, .close = [weak = std::weak_ptr(connection)] {
                                 if (auto connection = weak.lock()) connection->close_soon();
                               }};
    };

    if (claim.is("resume")) {
      const auto taken = claim.message.find("received");
      const bool well_formed =
          proof && load && taken != claim.message.end() && taken->is_number_unsigned();
      auto secret = well_formed ? gate_->prove_tab_secret(*proof, nonces) : std::nullopt;
      // A tab from the moment its secret is proved, and not before: until then it may be given up
      // whatever it waits for, its refusal's close frame too. One given up meanwhile is ending.
      if (secret && !connection->slot.become_tab()) co_return nullptr;
      auto resumed = secret ? resume_session(*secret, *load, taken->get<std::uint64_t>(), link(), *connection)
                            : Resumed{};
      if (!resumed.session) {
        co_await close_at_once(connection, refuse);
        co_return nullptr;
      }
      const std::string answer = json::write_compact(Json{{"kind", "session"},
                                                          {"proof", host_proof(*secret, ProofMode::resume, nonces)},
                                                          {"resumed", resumed.resumed},
                                                          {"received", resumed.received}});
      co_await slow_step(connection, setup_.slow_steps.session);
      auto answer_buffer = asio::buffer(answer);
      auto [aec, n] = co_await ws.async_write(answer_buffer, use_tuple);
      if (aec) {
        if (resumed.session->detach(id, clock_.now())) reap_wake_.raise(0);
        co_return nullptr;
      }
      co_return resumed.session;
    }

    // A launch may name its page load, which makes its session one a resume finds.
    const bool names_load = claim.message.contains("load");
    auto trade = claim.is("launch") && proof && (load || !names_load)
                     ? gate_->trade_launch_token(*proof, nonces)
                     : std::nullopt;
    if (!trade) {
      co_await close_at_once(connection, refuse);
      co_return nullptr;
    }
    forget_sessions_of(trade->revoked);
    // Until the confirm shows the tab has its secret, the token goes back if the connection ends.
    struct GiveBack {
      PageGate& gate;
      std::string secret;
      bool final = false;
      ~GiveBack() {
        if (!final) gate.give_back_launch_token(secret);
      }
    } give_back{*gate_, trade->secret};
    // A tab from the moment its token is traded. One given up meanwhile is ending: its token goes back.
    if (!connection->slot.become_tab()) co_return nullptr;
    const std::string answer = json::write_compact(Json{
        {"kind", "session"}, {"proof", trade->host_proof}, {"resumed", false}, {"received", 0}});
    co_await slow_step(connection, setup_.slow_steps.session);
    auto answer_buffer = asio::buffer(answer);
    // Before the answer leaves: the tab may confirm, and the host stop, before this goes on.
    connection->hears_bye = true;
    auto [aec, n] = co_await ws.async_write(answer_buffer, use_tuple);
    if (aec) co_return nullptr;
    auto confirm = co_await read_handshake_frame(connection);
    if (confirm.read == HandshakeFrame::Read::ended) co_return nullptr;
    const auto confirm_proof = confirm.hex64("proof");
    if (!confirm.is("confirm") || !confirm_proof ||
        !gate_->confirm_tab_secret(trade->secret, *confirm_proof, nonces)) {
      co_await close_at_once(connection, refuse);
      co_return nullptr;
    }
    give_back.final = true;
    auto session = open_session(trade->secret, load.value_or(""), link(), *connection);
    // Too late for a session: the host is stopping.
    if (!session) co_await say_bye(connection);
    co_return session;
  }

  // The host is stopping: {"kind":"bye"}, then a close frame, and the connection ends at once.
  // Only while nothing else writes to the stream.
  asio::awaitable<void> say_bye(std::shared_ptr<Connection> connection) {
    const std::string bye = json::write_compact(Json{{"kind", "bye"}});
    auto buffer = asio::buffer(bye);
    auto [ec, n] = co_await connection->ws.async_write(buffer, use_tuple);
    if (!ec) co_await close_at_once(connection, websocket::close_code::going_away);
    connection->close();
  }

  // Awaited by serve(), whose frame holds what the references name.
  asio::awaitable<void> run_tab(const std::shared_ptr<Core>& self, const std::shared_ptr<Connection>& connection,
                                const Request& request, std::uint64_t id) {
    auto& ws = connection->ws;
    beast::get_lowest_layer(ws).expires_never();
    // An open tab may stay quiet for as long as the user keeps it.
    websocket::stream_base::timeout timeout{setup_.limits.head, websocket::stream_base::none(), false};
    ws.set_option(timeout);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::cache_control, "no-store");
      response.set("X-Content-Type-Options", "nosniff");
    }));
    // The handshake reads its frames against its own cap, which a frame over it hears of as a
    // refusal (1008) rather than as the stream's own "too big".
    ws.read_message_max(0);
    connection->await_peer();
    auto [ec] = co_await ws.async_accept(request, use_tuple);
    connection->peer_answered();
    if (ec) {
      connection->close();
      co_return;
    }
    ws.text(true);

    auto [sender, receiver] = runtime::make_unbounded_channel<Outgoing>();
    connection->outgoing.emplace(std::move(receiver));
    connection->own_words.emplace(sender);
    auto session = co_await handshake(connection, id, sender);
    if (!session) {
      connection->close();
      co_return;
    }
    // The session outlives its connection, for the tab's next resume; one that names no page load
    // is one no resume finds, and goes with it.
    connection->ended = [self, session, id] {
      if (!session->detach(id, self->clock_.now())) return;
      if (session->load.empty()) self->forget(session);
      else self->reap_wake_.raise(0);
    };
    if (connection->closed) connection->close();
    ws.read_message_max(setup_.limits.max_message_bytes);
    auto strand = connection->strand();
    asio::co_spawn(strand, read_frames(self, connection, session, id), [](std::exception_ptr) {});

    // What the session owes and its new messages, in order; a bye or a refusal ends it.
    auto& outgoing = *connection->outgoing;
    for (;;) {
      auto item = co_await outgoing.recv();
      if (!item) break;
      if (item->what == Outgoing::What::refuse) {
        const auto code = static_cast<websocket::close_code>(item->close_code);
        co_await close_at_once(connection, code);
        break;
      }
      if (item->what == Outgoing::What::bye) {
        co_await say_bye(connection);
        break;
      }
      session->sending(item->seq);
      auto buffer = asio::buffer(*item->text);
      auto [wec, n] = co_await ws.async_write(buffer, use_tuple);
      if (wec) break;
    }
    connection->close();
  }

  // The tab's frames: acknowledgements, and the page's own frames, counted and handed to the
  // session's bridge on the main thread.
  asio::awaitable<void> read_frames(std::shared_ptr<Core> self, std::shared_ptr<Connection> connection,
                                    std::shared_ptr<PageSession> session, std::uint64_t id) {
    auto& ws = connection->ws;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) break;
      if (!ws.got_text()) {
        connection->own_words->send({.what = Outgoing::What::refuse, .close_code = kUnknownData});
        connection->end_within(setup_.limits.head);
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.clear();
      if (auto ack = read_ack(text)) {
        if (*ack && session->acknowledge(**ack)) continue;
        // Malformed, or beyond what it was sent.
        connection->own_words->send({.what = Outgoing::What::refuse});
        connection->end_within(setup_.limits.head);
        co_return;
      }
      // A frame read after another connection took the session over is not the session's: the
      // tab sends it again there.
      if (!session->count_frame(id)) break;
      // A page that sends faster than the main thread handles it is cut off, not queued without end.
      const std::size_t size = text.size() + kFrameOverhead;
      if (!budget_->take(*session->account, size)) break;
      to_main([self, session, size, text = std::move(text)] {
        self->budget_->give(*session->account, size);
        if (!session->bridge || session->dropped()) return;
        auto app = self->setup_.app ? self->setup_.app() : nullptr;
        if (!app) return;
        // Past the gate, its Origin check and the tab's proof, this is the program's own page.
        session->bridge->on_message(app, text, /*local=*/true);
      });
    }
    connection->close();
  }

  PageHostSetup setup_;
  const std::unique_ptr<runtime::SystemClock> own_clock_;
  runtime::Clock& clock_;
  const std::shared_ptr<PageBudget> budget_;
  std::optional<PageGate> gate_;  // made once the port is known
  const asio::any_io_executor executor_;
  // The accept loop and shut() meet on this strand.
  const asio::any_io_executor acceptor_strand_;
  tcp::acceptor acceptor_;
  // A newcomer's wait for room.
  asio::steady_timer accept_pause_;
  // Raised when a session loses its connection, and when the host stops.
  runtime::EventSet reap_wake_;
  const std::shared_ptr<HostLag> lag_ = std::make_shared<HostLag>();
  // Raised when a connection comes, and when the host stops.
  runtime::EventSet lag_wake_;

  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;
  // A newcomer waits on accept_pause_ for a slot.
  bool newcomer_waits_ = false;
  std::uint64_t last_connection_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> live_;
  std::uint64_t last_session_ = 0;
  std::map<SessionKey, std::shared_ptr<PageSession>> sessions_;

  std::map<std::uint64_t, std::shared_ptr<PageSession>> main_sessions_;  // main thread only
};

// What the program holds; connections hold the core, so dropping this only closes them.
class Host final : public PageHost {
 public:
  Host(std::shared_ptr<Core> core, std::uint16_t port) : core_(std::move(core)), port_(port) {}
  ~Host() override { core_->shut(); }

  std::uint16_t port() const override { return port_; }

  Result<std::string> new_launch_url() override {
    auto token = core_->gate().issue_launch_token();
    if (!token) return fail(token.error());
    return core_->gate().launch_url(*token);
  }

  void emit(std::string_view event, const Json& payload) override { core_->emit(std::string(event), payload); }
  void cut_tabs() override { core_->cut_tabs(); }

  void stop(std::chrono::milliseconds grace) override {
    core_->shut();
    core_->wait(grace);
  }

 private:
  const std::shared_ptr<Core> core_;
  const std::uint16_t port_;
};

}  // namespace

Result<std::shared_ptr<PageHost>> PageHost::start(boost::asio::any_io_executor executor, PageHostSetup setup) {
  auto core = std::make_shared<Core>(std::move(executor), std::move(setup));
  auto port = core->listen();
  if (!port) return fail(port.error());
  return std::make_shared<Host>(std::move(core), *port);
}

}  // namespace lindevar::shell
