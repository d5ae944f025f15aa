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
#include "shell/page_host/page_budget.hpp"
#include "shell/page_host/page_gate.hpp"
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
// A tab's first message holds only its credential.
constexpr std::size_t kMaxFirstMessage = 1024;
constexpr std::string_view kHostPrefix = "/.lindevar/";
constexpr std::chrono::milliseconds kAcceptRetry{50};
// How often a newcomer looks again for room while every slot is held by a tab.
constexpr std::chrono::milliseconds kFullRetry{50};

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
  // `since` once the connection is a tab, which is never closed to make room, and once it has been
  // closed to make room.
  static constexpr std::int64_t kTab = 0;
  static constexpr std::int64_t kEvicted = -1;

  explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}

  asio::any_io_executor strand() { return ws.get_executor(); }

  // On the strand.
  void close() {
    beast::get_lowest_layer(ws).close();
    if (outgoing) outgoing->close();
  }
  // From any thread.
  void close_soon() { asio::post(strand(), [self = shared_from_this()] { self->close(); }); }

  // The connection becomes a tab; false when it has been closed to make room first.
  bool become_tab() {
    auto now = since.load();
    while (now != kEvicted)
      if (since.compare_exchange_weak(now, kTab)) return true;
    return false;
  }
  // Gives the connection up if it still is what it was at `when`.
  bool evict(std::int64_t when) { return since.compare_exchange_strong(when, kEvicted); }

  WebSocket ws;
  // A tab's messages to the page, once upgraded.
  std::optional<runtime::ChannelReceiver<std::string>> outgoing;
  // When it got its slot (the steady clock's ticks, at least 1), or kTab, or kEvicted.
  std::atomic<std::int64_t> since{kTab};
};

// A tab's messages waiting to be written, fed from any thread, within its share of the host's budget.
class Outbox {
 public:
  Outbox(runtime::ChannelSender<std::string> sender, std::shared_ptr<PageBudget> budget,
         std::shared_ptr<PageBudget::Account> account)
      : sender_(std::move(sender)), budget_(std::move(budget)), account_(std::move(account)) {}

  void push(const Json& message) {
    std::string text = json::write_compact(message);
    const std::size_t size = text.size();
    if (!budget_->take(*account_, size)) return;
    if (!sender_.send(std::move(text))) budget_->give(*account_, size);
  }
  void written(std::size_t size) { budget_->give(*account_, size); }

 private:
  const runtime::ChannelSender<std::string> sender_;
  const std::shared_ptr<PageBudget> budget_;
  const std::shared_ptr<PageBudget::Account> account_;
};

class Core : public std::enable_shared_from_this<Core> {
  static constexpr std::uint64_t kAcceptor = 0;  // connections count from 1

 public:
  Core(asio::any_io_executor executor, PageHostSetup setup)
      : setup_(std::move(setup)),
        own_clock_(setup_.clock ? nullptr : std::make_unique<runtime::SystemClock>()),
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
    gate_.emplace(bound.port(), setup_.clock ? *setup_.clock : *own_clock_);
    {
      std::lock_guard lock(mutex_);
      live_.emplace(kAcceptor, std::weak_ptr<Connection>());
    }
    asio::co_spawn(acceptor_strand_, accept_loop(shared_from_this()), [](std::exception_ptr) {});
    return bound.port();
  }

  PageGate& gate() { return *gate_; }

  void emit(std::string event, Json payload) {
    to_main([self = shared_from_this(), event = std::move(event), payload = std::move(payload)] {
      for (const auto& [id, tab] : self->tabs_)
        for (const Json& message : tab.bridge->event_messages(event, payload)) tab.outbox->push(message);
    });
  }

  void cut_tabs() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, weak] : live_)
      if (auto connection = weak.lock(); connection && connection->since == Connection::kTab) connection->close_soon();
  }

  // Stops accepting and closes every connection without waiting for them.
  void shut() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const auto& [id, weak] : live_)
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    asio::post(acceptor_strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->accept_pause_.cancel();
    });
    for (const auto& connection : open) connection->close_soon();
    to_main([self = shared_from_this()] { self->tabs_.clear(); });
  }

  void wait(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, grace, [this] { return live_.empty(); });
  }

 private:
  // Lives on the main thread only.
  struct Tab {
    std::unique_ptr<PageBridge> bridge;
    std::shared_ptr<Outbox> outbox;
  };

  void to_main(std::function<void()> work) {
    if (setup_.post_to_main) setup_.post_to_main(std::move(work));
  }

  // Where a newcomer stands: admitted under `id`; or to look again after `wait`; or neither, when
  // the host is stopping.
  struct Admission {
    std::optional<std::uint64_t> id;
    std::chrono::nanoseconds wait{0};
  };

  // When every slot is taken, the oldest connection that is not a tab makes room, whatever it is
  // doing, once it has had its slot for `eviction_grace`: so no local program can crowd out the
  // user's browser, and every connection gets a fair moment to be served.
  Admission admit(const std::shared_ptr<Connection>& connection) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::shared_ptr<Connection> evicted;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
      if (live_.size() - live_.count(kAcceptor) >= setup_.limits.max_connections) {
        auto oldest = evict_oldest(now);
        if (!oldest.connection) return {.wait = oldest.wait};
        evicted = std::move(oldest.connection);
      }
      id = ++last_connection_;
      connection->since = std::max<std::int64_t>(now.count(), 1);
      live_.emplace(id, connection);
    }
    if (evicted) evicted->close_soon();
    return {.id = id};
  }

  struct Eviction {
    std::shared_ptr<Connection> connection;  // given up, already out of live_
    std::chrono::nanoseconds wait{0};        // else: how long until one may be
  };

  // Under mutex_.
  Eviction evict_oldest(std::chrono::steady_clock::duration now) {
    for (;;) {
      std::shared_ptr<Connection> oldest;
      std::uint64_t oldest_id = 0;
      std::int64_t oldest_since = 0;
      for (const auto& [id, weak] : live_) {
        auto connection = weak.lock();
        if (!connection) continue;
        const auto since = connection->since.load();
        if (since > 0 && (!oldest || since < oldest_since)) {
          oldest = std::move(connection);
          oldest_id = id;
          oldest_since = since;
        }
      }
      if (!oldest) return {.wait = kFullRetry};
      const auto age = now - std::chrono::steady_clock::duration(oldest_since);
      if (age < setup_.limits.eviction_grace) return {.wait = setup_.limits.eviction_grace - age};
      if (oldest->evict(oldest_since)) {
        live_.erase(oldest_id);
        return {.connection = std::move(oldest)};
      }
      // It became a tab meanwhile: look again.
    }
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    live_.erase(id);
    ended_.notify_all();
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
      auto connection = std::make_shared<Connection>(std::move(socket));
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
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec == http::error::body_limit) {
        Request head = parser.release();
        head.keep_alive(false);
        Response refusal = plain_answer(head, http::status::payload_too_large, "the request is too large");
        co_await http::async_write(stream, refusal, use_tuple);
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
      auto [wec, written] = co_await http::async_write(stream, *response, use_tuple);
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

  // What a tab's first message showed: a launch token, traded for the new secret here, or a known
  // secret (no new one).
  struct Credential {
    std::optional<std::string> launch_secret;
  };

  std::optional<Credential> credential(std::string_view text) {
    auto message = json::parse_document(text);
    if (!message || !message->is_object()) return std::nullopt;
    const auto field = [&](const char* name) -> std::optional<std::string> {
      auto it = message->find(name);
      if (it == message->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto kind = field("kind");
    if (kind == "launch") {
      if (auto token = field("token"))
        if (auto secret = gate_->trade_launch_token(*token)) return Credential{std::move(*secret)};
    } else if (kind == "resume") {
      if (auto secret = field("secret"); secret && gate_->knows_tab_secret(*secret)) return Credential{};
    }
    return std::nullopt;
  }

  // Ends a bridge with a close frame of `code`, without waiting for the peer's answer to it: a
  // peer that never answers must not hold its slot. Only while nothing else uses the stream.
  asio::awaitable<void> close_at_once(std::shared_ptr<Connection> connection, websocket::close_code code) {
    const auto value = static_cast<std::uint16_t>(code);
    // FIN and the close opcode, two bytes of payload, unmasked as a server's frames are.
    const std::array<std::uint8_t, 4> frame{0x88, 0x02, static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value & 0xff)};
    auto& stream = connection->ws.next_layer();
    stream.expires_after(setup_.limits.head);
    auto buffer = asio::buffer(frame);
    co_await asio::async_write(stream, buffer, use_tuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->close();
  }

  // Reads the tab's first message within the head limit, while the connection may still make room
  // for a newcomer; what credential() makes of it. Without one the connection is refused as a
  // policy violation, and nothing of the tab is read.
  asio::awaitable<std::optional<Credential>> authenticate(std::shared_ptr<Connection> connection) {
    auto& ws = connection->ws;
    asio::steady_timer deadline(connection->strand(), setup_.limits.head);
    deadline.async_wait([connection](boost::system::error_code ec) {
      if (!ec) connection->close();
    });
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    deadline.cancel();
    // Claimed before the credential is looked at, so no token is traded for a connection that is
    // being closed.
    if (ec || !connection->become_tab()) co_return std::nullopt;
    std::optional<Credential> granted;
    if (ws.got_text()) granted = credential(beast::buffers_to_string(buffer.data()));
    if (!granted) co_await close_at_once(connection, websocket::close_code::policy_error);
    co_return granted;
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
    // Nothing larger than a credential is read before the tab has shown one.
    ws.read_message_max(kMaxFirstMessage);
    auto [ec] = co_await ws.async_accept(request, use_tuple);
    if (ec) {
      connection->close();
      co_return;
    }
    ws.text(true);
    auto granted = co_await authenticate(connection);
    if (!granted) {
      connection->close();
      co_return;
    }
    ws.read_message_max(setup_.limits.max_message_bytes);

    auto [sender, receiver] = runtime::make_unbounded_channel<std::string>();
    connection->outgoing.emplace(std::move(receiver));
    auto account = budget_->open([weak = std::weak_ptr(connection)] {
      if (auto cut = weak.lock()) cut->close_soon();
    });
    auto outbox = std::make_shared<Outbox>(std::move(sender), budget_, account);
    // The session answer goes first; only a launch learns its secret from it.
    Json session{{"kind", "session"}};
    if (granted->launch_secret) session["secret"] = *granted->launch_secret;
    outbox->push(session);
    to_main([self, id, outbox] {
      auto bridge = std::make_unique<PageBridge>(self->setup_.access, self->setup_.window_label, self->setup_.dispatch,
                                                 [outbox](Json message) { outbox->push(message); });
      self->tabs_.insert_or_assign(id, Tab{std::move(bridge), outbox});
    });
    auto strand = connection->strand();
    asio::co_spawn(strand, read_frames(self, connection, id, account, std::move(granted->launch_secret)),
                   [](std::exception_ptr) {});

    auto& outgoing = *connection->outgoing;
    while (auto text = co_await outgoing.recv()) {
      const std::size_t size = text->size();
      auto buffer = asio::buffer(*text);
      auto [wec, n] = co_await ws.async_write(buffer, use_tuple);
      outbox->written(size);
      if (wec) break;
    }
    budget_->close(*account);
    to_main([self, id] { self->tabs_.erase(id); });
    connection->close();
  }

  // `unconfirmed`: the secret a launch was just given. The tab sends nothing before it has that
  // answer, so its first frame shows it does; a connection that ends before lets the tab trade its
  // token once more, as it still holds it.
  asio::awaitable<void> read_frames(std::shared_ptr<Core> self, std::shared_ptr<Connection> connection,
                                    std::uint64_t id, std::shared_ptr<PageBudget::Account> account,
                                    std::optional<std::string> unconfirmed) {
    auto& ws = connection->ws;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) break;
      unconfirmed.reset();
      if (!ws.got_text()) {
        websocket::close_reason reason(websocket::close_code::unknown_data);
        co_await ws.async_close(reason, use_tuple);
        break;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.clear();
      // A page that sends faster than the main thread handles it is cut off, not queued without end.
      const std::size_t size = text.size() + kFrameOverhead;
      if (!budget_->take(*account, size)) break;
      to_main([self, account, id, size, text = std::move(text)] {
        self->budget_->give(*account, size);
        auto tab = self->tabs_.find(id);
        if (tab == self->tabs_.end()) return;
        auto app = self->setup_.app ? self->setup_.app() : nullptr;
        if (!app) return;
        // Past the gate, its Origin check and the tab's credential, this is the program's own page.
        tab->second.bridge->on_message(app, text, /*local=*/true);
      });
    }
    // Before the connection closes, so the tab's next attempt finds the token waiting.
    if (unconfirmed) gate_->give_back_launch_token(*unconfirmed);
    connection->close();
  }

  PageHostSetup setup_;
  const std::unique_ptr<runtime::SystemClock> own_clock_;
  const std::shared_ptr<PageBudget> budget_;
  std::optional<PageGate> gate_;  // made once the port is known
  const asio::any_io_executor executor_;
  // The accept loop and shut() meet on this strand.
  const asio::any_io_executor acceptor_strand_;
  tcp::acceptor acceptor_;
  // A newcomer's wait for room.
  asio::steady_timer accept_pause_;

  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;
  std::uint64_t last_connection_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> live_;

  std::map<std::uint64_t, Tab> tabs_;  // main thread only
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
