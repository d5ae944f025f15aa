/*
 * Serves a token-guarded control interface over HTTP and WebSocket on the loopback address,
 * through which a test drives a headless shell. The accept loop gives each connection its own
 * strand, where serve() reads one request at a time, route() checks the token and picks a handler
 * from a table, and write() sends the JSON answer. A WebSocket route takes the connection over,
 * and events() then forwards what publish() queues for that client. The client map, the live count
 * and the stopping flag are shared between threads under one mutex. Call listen() before start();
 * stop() ends accepting, drops the queues and waits a limited time for the clients to end.
 */
#include "support/driver/driver_server.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include "platform/crypto.hpp"
#include "platform/win32/emulated_win32.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "util/percent.hpp"
#include "util/utf16.hpp"

namespace lindevar::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json::Json;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// hence the `auto [ec, n]` bindings below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 16 MiB, or 16777216 bytes; a larger request body is answered with 413.
constexpr std::size_t body_limit = 16u * 1024 * 1024;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;
using Params = std::map<std::string, std::string>;

struct Call {
  Params params;
  std::string body;
};

// write() labels the body as JSON without checking it, so a handler must put encoded text here.
struct Answer {
  unsigned status = 200;
  std::string body;  // JSON text
};

// The message becomes a JSON string, quotes included, so a client can parse error bodies like any
// other answer.
Answer error_answer(unsigned status, std::string text) { return {status, json::write_compact(Json(std::move(text)))}; }

// Empty parts are kept: "/invoke/x" gives "", "invoke" and "x", and "/events/" has one part more
// than "/events" and so does not match it. The views point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The offered subprotocol that carries the token, as offered; nullopt when none does.
std::optional<std::string> token_protocol(const HttpRequest& request, std::string_view token) {
  // A missing field reads as an empty view; the loop then makes one pass over an empty name and
  // returns nullopt.
  std::string_view offered = request[http::field::sec_websocket_protocol];
  for (;;) {
    const auto comma = offered.find(',');
    const auto protocol = trim_blanks(offered.substr(0, comma));
    // The prefix is tested first, so the substr stays in range. The whole entry is returned,
    // prefix included, because the handshake has to repeat it exactly as offered.
    if (protocol.starts_with(kDriverTokenProtocolPrefix) &&
        platform::same_secret(protocol.substr(kDriverTokenProtocolPrefix.size()), token))
      return std::string(protocol);
    if (comma == std::string_view::npos) return std::nullopt;
    offered.remove_prefix(comma + 1);
  }
}

// "{name}" in a pattern captures one non-empty path segment.
std::optional<Params> match(std::string_view pattern, std::string_view path) {
  auto want = split_path(pattern);
  auto have = split_path(path);
  // A capture stands for exactly one segment, so paths of different depth cannot match.
  if (want.size() != have.size()) return std::nullopt;
  Params params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto w = want[i];
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      // Decoding comes after splitting, so an encoded slash stays inside its segment:
      // "/invoke/a%2Fb" captures "a/b". A broken escape counts as no match and not as a separate
      // error.
      auto decoded = util::percent_decode(have[i]);
      if (have[i].empty() || !decoded) return std::nullopt;
      params.emplace(std::string(w.substr(1, w.size() - 2)), std::move(*decoded));
    } else if (w != have[i]) {
      return std::nullopt;
    }
  }
  // May be empty: a pattern without captures still returns an engaged optional, which is what
  // tells a match from nullopt.
  return params;
}

// The accept loop and the connections hold shared pointers to the server, so it lives until the
// last of them has ended, even when its creator lets go earlier.
class Server final : public DriverServer, public std::enable_shared_from_this<Server> {
 public:
  // Members are initialised in the order of their declaration: the executor first, then the strand
  // made from it, then the acceptor on that strand.
  Server(asio::any_io_executor executor, std::shared_ptr<shell::HeadlessShell> shell, std::string token,
         std::shared_ptr<platform::ScriptedFileDialogs> dialogs, std::shared_ptr<shell::PageHost> page,
         DriverServerLimits limits)
      : limits_(limits),
        executor_(std::move(executor)),
        acceptor_strand_(asio::make_strand(executor_)),
        acceptor_(acceptor_strand_),
        shell_(std::move(shell)),
        token_(std::move(token)),
        dialogs_(std::move(dialogs)),
        page_(std::move(page)) {}

  // Each step runs only if those before it succeeded, so `ec` keeps the first error. With port 0
  // the system picks a free port, and the returned number is the one really bound.
  Result<std::uint16_t> listen(std::uint16_t port) override {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol(), ec);
    // Allows binding a fixed port again while connections of an earlier run still linger.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    auto bound = ec ? tcp::endpoint() : acceptor_.local_endpoint(ec);
    if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    return bound.port();
  }

  // Needs a successful listen(): with the acceptor not open, the loop ends on its first turn.
  void start() override {
    asio::co_spawn(acceptor_strand_, accept_loop(shared_from_this()), [](std::exception_ptr) {});
  }

  // Blocks the calling thread for up to `grace`, so the executor needs another thread on which the
  // clients can end meanwhile. Clients still live after that are not waited for.
  void stop(std::chrono::milliseconds grace) override {
    // The accept loop uses the acceptor on this strand, and the object must not be used from two
    // threads at once, so the close is posted there.
    asio::post(acceptor_strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    std::map<std::uint64_t, runtime::ChannelSender<std::string>> gone;
    std::unique_lock lock(clients_mutex_);
    // Set under the same lock that empties the map, so no client can subscribe after the swap and
    // be missed.
    stopping_ = true;
    gone.swap(clients_);
    lock.unlock();
    // The senders are destroyed without the mutex held, because the clients they wake need it in
    // unsubscribe() and client_ended().
    gone.clear();  // ends each client's queue, and with it its writer
    lock.lock();
    // Waits on the count and not on the map, which is already empty while the clients' coroutines
    // may still be running.
    clients_ended_.wait_for(lock, grace, [this] { return live_clients_ == 0; });
  }

  // The frame is encoded once, before the lock is taken. Holding the lock over the whole loop
  // gives all clients the events in the same order, even when several threads publish.
  void publish(const std::string& event, const Json& payload) override {
    Json frame = Json::object();
    frame["event"] = event;
    frame["payload"] = payload;
    std::string text = json::write_compact(frame);
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // A failed send means that the receiving end is gone, so the entry is removed on the spot;
      // erase() returns the next one to visit.
      if (it->second.send(text))
        ++it;
      else
        it = clients_.erase(it);
    }
  }

 private:
  using HttpHandler = asio::awaitable<Answer> (Server::*)(Call&);
  // Takes over the connection: it is closed when the handler returns.
  using SocketHandler = asio::awaitable<void> (Server::*)(beast::tcp_stream&, HttpRequest&);
  struct HttpRoute {
    http::verb method;
    std::string_view pattern;
    HttpHandler handler;
  };
  struct SocketRoute {
    std::string_view pattern;
    SocketHandler handler;
  };

  static std::span<const HttpRoute> http_routes();
  static std::span<const SocketRoute> socket_routes();

  // `self` sits in the coroutine's frame and keeps the server alive while the loop runs.
  asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      // Each connection gets a strand: the run time has many threads and a stream is not thread-safe.
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::any_io_executor(asio::make_strand(executor_)), use_tuple);
      // Tested before the error: stop() closing the acceptor also makes the accept fail, and that
      // must end the loop instead of leading to a retry.
      if (!acceptor_.is_open()) co_return;
      if (ec) {
        // Mostly no descriptor left: trying again at once would only spin.
        asio::steady_timer pause(acceptor_strand_, limits_.accept_retry);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      boost::system::error_code ignored;
      // Answers and events are often small; this sends them at once instead of holding them back
      // to fill a packet.
      socket.set_option(tcp::no_delay(true), ignored);
      // The strand that was given to the accept above. It is read before the socket is moved away,
      // and the connection's coroutine runs on it. An exception there is dropped and ends that
      // connection only.
      auto strand = socket.get_executor();
      asio::co_spawn(strand, serve(self, std::move(socket)), [](std::exception_ptr) {});
    }
  }

  // False when the connection is to end.
  static asio::awaitable<bool> write(beast::tcp_stream& stream, const HttpRequest& request, Answer& answer) {
    // Moves the body out, so `answer` is spent afterwards. From the request only the version and
    // the keep-alive wish are used, which is why a handler may already have taken its body.
    HttpResponse response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(answer.body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
    // False on a failed write, and also when the client asked for the connection to close after
    // this answer.
    co_return !ec && response.keep_alive();
  }

  // g++ 12 mishandles temporaries with destructors inside co_await expressions (it frees them
  // twice), so every argument of an awaited call below is a named local.
  asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<Server> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests: a read may take in the start of the next request, which must not be
    // lost.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so every turn needs a fresh one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      // Covers both the wait for a request and the reading of it.
      stream.expires_after(limits_.idle);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      // A command may take as long as it needs.
      stream.expires_never();
      if (ec == http::error::body_limit) {
        HttpRequest head = parser.release();
        // The rest of the refused body is still unread and would be taken for the next request, so
        // the connection cannot go on.
        head.keep_alive(false);
        Answer refusal = error_answer(413, "the body is too large");
        co_await write(stream, head, refusal);
      }
      // The client's normal end, an idle time-out and the refusal above all leave here, the first
      // two without an answer.
      if (ec) break;
      HttpRequest request = parser.release();
      auto answer = co_await route(stream, request);
      // The handler moved the stream into its WebSocket, so the shutdown below must not touch it.
      if (!answer) co_return;  // a WebSocket route took the connection
      const bool written = co_await write(stream, request, *answer);
      if (!written) break;
    }
    boost::system::error_code ignored;
    // Ends the sending side first, so the client sees an orderly end after the last answer.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
  }

  // The answer, or nullopt when a WebSocket route took over the connection.
  asio::awaitable<std::optional<Answer>> route(beast::tcp_stream& stream, HttpRequest& request) {
    std::string_view target = request.target();
    // The query is cut off before matching; without a '?' the whole target is the path.
    auto path = target.substr(0, target.find('?'));
    const bool upgrade = websocket::is_upgrade(request);
    // The subprotocol form of the token opens the WebSocket routes only.
    const bool by_header = platform::same_secret(request[kDriverTokenHeader], token_);
    if (!by_header && !(upgrade && token_protocol(request, token_)))
      co_return error_answer(401, "missing or wrong X-Lindevar-Token");
    if (upgrade) {
      for (const auto& route : socket_routes()) {
        if (match(route.pattern, path)) {
          co_await (this->*route.handler)(stream, request);
          co_return std::nullopt;
        }
      }
      // Reached by an upgrade whose path is no WebSocket route. With the token in the header it
      // goes on to the HTTP routes below; with the subprotocol form alone it is refused.
      if (!by_header) co_return error_answer(401, "missing or wrong X-Lindevar-Token");
    }
    // Tells a wrong method from a wrong path: PUT /clipboard gets 405, an unlisted path 404.
    bool path_known = false;
    for (const auto& route : http_routes()) {
      auto params = match(route.pattern, path);
      if (!params) continue;
      path_known = true;
      // Goes on looking, since a path may be listed again for another method, as /clipboard is.
      if (route.method != request.method()) continue;
      // `call` lives in this coroutine's frame until the awaited handler has finished, so handlers
      // can take it by reference.
      Call call{std::move(*params), std::move(request.body())};
      co_return co_await (this->*route.handler)(call);
    }
    co_return path_known ? error_answer(405, "method not allowed") : error_answer(404, "no such route");
  }

  // POST /page/launch: a browser gets in only through a URL like the one the program opens.
  asio::awaitable<Answer> launch_page(Call&) {
    if (!page_) co_return error_answer(404, "this driver serves no page");
    auto url = page_->new_launch_url();
    if (!url) co_return error_answer(500, url.error());
    co_return Answer{200, json::write_compact(Json{{"url", *url}})};
  }

  // POST /page/cut: as a frozen tab or a dropped connection would have it.
  asio::awaitable<Answer> cut_page(Call&) {
    if (!page_) co_return error_answer(404, "this driver serves no page");
    page_->cut_tabs();
    co_return Answer{200, "{}"};
  }

  // POST /invoke/{command}. The answer arrives on whichever thread gives it; the channel hands it
  // back to this connection's strand without holding any thread.
  asio::awaitable<Answer> invoke(Call& call) {
    // An empty body stands for a command without arguments and is passed as {}.
    Json args = Json::object();
    if (!call.body.empty()) {
      auto parsed = json::parse_document(call.body);
      if (!parsed) co_return error_answer(400, "the body is not JSON: " + parsed.error());
      if (!parsed->is_object()) co_return error_answer(400, "the body must be a JSON object");
      args = std::move(*parsed);
    }
    // The callback owns the only sender. If it is destroyed without being called, the queue ends
    // and recv() returns nothing, which becomes the 500 below.
    auto [sender, receiver] = runtime::make_unbounded_channel<shell::CallResult>();
    shell_->invoke(call.params["command"], std::move(args), "main",
                   [sender = std::move(sender)](shell::CallResult result) { sender.send(std::move(result)); });
    auto result = co_await receiver.recv();
    if (!result) co_return error_answer(500, "the call ended without an answer");
    // A failed command answers 400 with its own value as the body; the same status also marks a
    // body that could not be used.
    co_return Answer{result->ok ? 200u : 400u, json::write_compact(result->value)};
  }

  // POST /clipboard {"text"}: another program puts a plain text on the device's clipboard.
  asio::awaitable<Answer> put_clipboard(Call& call) {
    // The order of the tests matters: the member is looked up only once the document is known to
    // be an object.
    auto parsed = json::parse_document(call.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("text") || !(*parsed)["text"].is_string())
      co_return error_answer(400, "the body must be {\"text\": string}");
    auto text = util::utf8_to_utf16((*parsed)["text"].get<std::string>());
    if (!text) co_return error_answer(400, text.error());
    // Off the run time's threads: a copy waits while the program holds the clipboard open.
    // Named: g++ 12 destroys a temporary argument of an awaited call twice.
    auto copy = [text = std::move(*text)]() mutable { return platform::win32::system_emulation().copy_text(std::move(text)); };
    // The connection's coroutine is suspended while the pool does the copy, so no run-time thread
    // is blocked.
    const bool copied = co_await runtime::blocking_pool().run(std::move(copy));
    if (!copied)
      co_return error_answer(409, "the clipboard is held by someone else");
    co_return Answer{200, "null"};
  }

  // POST /dialogs {"open": [paths] | null, "save": path | null}: the next dialogs' answers.
  asio::awaitable<Answer> set_dialogs(Call& call) {
    using Dialogs = platform::ScriptedFileDialogs;
    if (!dialogs_) co_return error_answer(404, "this driver has no scripted dialogs");
    auto parsed = json::parse_document(call.body);
    const char* shape = R"(the body must be {"open": [string] | null, "save": string | null})";
    if (!parsed || !parsed->is_object()) co_return error_answer(400, shape);
    // An empty optional means that the key was absent and nothing is queued, whereas null in the
    // JSON queues a cancelled dialog. So {} is accepted and changes nothing.
    std::optional<Dialogs::OpenAnswer> open;
    std::optional<Dialogs::SaveAnswer> save;
    if (auto it = parsed->find("open"); it != parsed->end()) {
      if (it->is_null()) {
        open = Dialogs::OpenAnswer::cancel();
      } else if (it->is_array()) {
        std::vector<std::filesystem::path> paths;
        for (const auto& path : *it) {
          if (!path.is_string()) co_return error_answer(400, shape);
          paths.emplace_back(path.get<std::string>());
        }
        open = Dialogs::OpenAnswer::chosen(std::move(paths));
      } else {
        co_return error_answer(400, shape);
      }
    }
    if (auto it = parsed->find("save"); it != parsed->end()) {
      if (it->is_null())
        save = Dialogs::SaveAnswer::cancel();
      else if (it->is_string())
        save = Dialogs::SaveAnswer::chosen(it->get<std::string>());
      else
        co_return error_answer(400, shape);
    }
    // Both keys have been checked by now, so a bad "save" cannot leave an "open" answer queued
    // behind a 400.
    if (open) dialogs_->push_open(std::move(*open));
    if (save) dialogs_->push_save(std::move(*save));
    co_return Answer{200, "null"};
  }

  // GET /clipboard: {"text","marker","sequence"}, null where absent, as another program reads
  // them: all from one moment when the clipboard was closed.
  asio::awaitable<Answer> get_clipboard(Call&) {
    auto& emulation = platform::win32::system_emulation();
    // Registering a name that is already registered returns the existing number, so asking again
    // on each request is fine.
    const auto marker_format = emulation.RegisterClipboardFormatW(u"Lindevar.Transfer.v1");
    // Off the run time's threads: the wait for a close can be long.
    auto read = [&emulation] { return emulation.read_as_other_program(); };
    auto contents = co_await runtime::blocking_pool().run(read);
    if (!contents) co_return error_answer(409, "the clipboard is held by someone else");
    Json answer = {{"text", nullptr}, {"marker", nullptr}, {"sequence", contents->sequence}};
    // Text that cannot be converted to UTF-8 leaves the null in place.
    if (contents->text)
      if (auto utf8 = util::utf16_to_utf8(*contents->text)) answer["text"] = *utf8;
    if (auto bytes = contents->bytes(marker_format)) {
      std::string marker(bytes->begin(), bytes->end());
      // Cuts at the first zero byte, as the data may be terminated or padded: 'a', 'b', 0, 0 gives
      // "ab". Without a zero, find() returns npos and the full size stays.
      marker.resize(std::min(marker.size(), marker.find('\0')));
      answer["marker"] = marker;
    }
    co_return Answer{200, json::write_compact(answer)};
  }

  // GET /events. Subscribed before the handshake completes, so a client that sees the handshake
  // succeed gets every event emitted after it.
  asio::awaitable<void> events(beast::tcp_stream& stream, HttpRequest& request) {
    auto self = shared_from_this();
    // Shared with the reading coroutine, which may outlast this one; the last of the two frees the
    // stream.
    auto ws = std::make_shared<WebSocket>(std::move(stream));
    beast::get_lowest_layer(*ws).expires_never();
    // A browser fails the connection unless the handshake selects one of the offered subprotocols.
    if (auto protocol = token_protocol(request, token_)) {
      ws->set_option(
          websocket::stream_base::decorator([protocol = std::move(*protocol)](websocket::response_type& response) {
            response.set(http::field::sec_websocket_protocol, protocol);
          }));
    }
    auto [sender, receiver] = runtime::make_unbounded_channel<std::string>();
    const auto id = subscribe(std::move(sender));
    // Leaves before the guard below exists, since a refused subscription was never counted.
    if (!id) co_return;  // stopping
    // Lowers the live count on every way out, exceptions included. A missed decrement would make
    // stop() wait its full grace time.
    struct Ended {
      Server* server;
      ~Ended() { server->client_ended(); }
    } ended{this};
    // serve() has already read the upgrade request, so it is handed over instead of being read
    // again.
    auto [ec] = co_await ws->async_accept(request, use_tuple);
    if (!ec) {
      ws->text(true);
      // The reader runs on the stream's own strand, so its read and the write below are never
      // started from two threads at once.
      asio::co_spawn(ws->get_executor(), read_until_closed(self, ws, *id), [](std::exception_ptr) {});
      // Ends when the sender is dropped, by unsubscribe() or stop(). Each write is awaited before
      // the next begins, as the stream allows one at a time, and `text` stays alive until it is
      // done.
      while (auto text = co_await receiver.recv()) {
        auto [wec, n] = co_await ws->async_write(asio::buffer(*text), use_tuple);
        if (wec) break;
      }
    }
    // After a failed handshake or write the sender is still in the map; if it was removed already,
    // this does nothing.
    unsubscribe(*id);
    // Also makes a pending read fail, which ends the reading coroutine and releases its share of
    // the stream.
    beast::get_lowest_layer(*ws).close();
  }

  // Clients send nothing; reading answers pings and the close handshake, and tells us they left.
  asio::awaitable<void> read_until_closed(std::shared_ptr<Server> self, std::shared_ptr<WebSocket> ws,
                                          std::uint64_t id) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
      if (ec) break;
      // What a client sends is thrown away, so the buffer does not grow with it.
      buffer.clear();
    }
    self->unsubscribe(id);
  }

  // Counted as live until client_ended(); nullopt once stopping.
  std::optional<std::uint64_t> subscribe(runtime::ChannelSender<std::string> sender) {
    std::lock_guard lock(clients_mutex_);
    // Checked under the mutex that stop() holds when it sets the flag: a client is either in the
    // map that stop() empties or refused here.
    if (stopping_) return std::nullopt;
    // Numbers are not reused, so a late unsubscribe() cannot remove a different client.
    auto id = next_client_++;
    clients_.emplace(id, std::move(sender));
    ++live_clients_;
    return id;
  }

  void client_ended() {
    std::lock_guard lock(clients_mutex_);
    --live_clients_;
    clients_ended_.notify_all();
  }

  // Dropping the sender ends the client's queue, which ends its writer.
  void unsubscribe(std::uint64_t id) {
    // Declared before the lock and therefore destroyed after it: the sender goes away once the
    // mutex is free.
    std::optional<runtime::ChannelSender<std::string>> gone;
    std::lock_guard lock(clients_mutex_);
    if (auto it = clients_.find(id); it != clients_.end()) {
      gone.emplace(std::move(it->second));
      clients_.erase(it);
    }
  }

  const DriverServerLimits limits_;
  const asio::any_io_executor executor_;
  // The accept loop and stop() meet on this strand.
  const asio::any_io_executor acceptor_strand_;
  tcp::acceptor acceptor_;
  const std::shared_ptr<shell::HeadlessShell> shell_;
  const std::string token_;
  const std::shared_ptr<platform::ScriptedFileDialogs> dialogs_;
  const std::shared_ptr<shell::PageHost> page_;

  // Guards the stopping flag, the live count, the next number and the map.
  std::mutex clients_mutex_;
  std::condition_variable clients_ended_;
  bool stopping_ = false;
  // Counts running events() coroutines, not map entries: a client that was unsubscribed still
  // counts until its coroutine ends.
  std::size_t live_clients_ = 0;
  std::uint64_t next_client_ = 0;
  std::map<std::uint64_t, runtime::ChannelSender<std::string>> clients_;
};

// The route tables: new control endpoints join here.
std::span<const Server::HttpRoute> Server::http_routes() {
  // Static because the returned span only refers to the table. A name in braces is the key under
  // which the handler finds the value in `params`.
  static const HttpRoute routes[] = {
      {http::verb::post, "/invoke/{command}", &Server::invoke},
      {http::verb::post, "/clipboard", &Server::put_clipboard},
      {http::verb::get, "/clipboard", &Server::get_clipboard},
      {http::verb::post, "/dialogs", &Server::set_dialogs},
      {http::verb::post, "/page/launch", &Server::launch_page},
      {http::verb::post, "/page/cut", &Server::cut_page},
  };
  return routes;
}

std::span<const Server::SocketRoute> Server::socket_routes() {
  static const SocketRoute routes[] = {
      {"/events", &Server::events},
  };
  return routes;
}

}  // namespace


std::shared_ptr<DriverServer> make_driver_server(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<shell::HeadlessShell> shell, std::string token,
                                                 std::shared_ptr<platform::ScriptedFileDialogs> dialogs,
                                                 std::shared_ptr<shell::PageHost> page, DriverServerLimits limits) {
  // The server must be owned by a shared pointer from the beginning, since start() and stop() call
  // shared_from_this(). Nothing is bound or accepted yet.
  return std::make_shared<Server>(std::move(executor), std::move(shell), std::move(token), std::move(dialogs),
                                  std::move(page), limits);
}

}  // namespace lindevar::testing
