/*
 * Runs a small HTTP, HTTPS and WebSocket server on a loopback address, with its own thread and
 * io_context, so that tests can register routes, script answers and inject faults. For each
 * accepted connection serve() reads requests, records them, and hands them to a streamed route, to
 * answer(), or to go_live() for an upgrade; respond() writes the result. Sockets, live connections
 * and their queues belong to the service thread and need no lock. Routes, scripts, recorded
 * requests and counters are shared with the test's threads under mutex_. Calls from outside reach
 * live connections through on_service_thread(), and stop() closes everything on the service thread
 * before joining it.
 */
#include "device_service.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "util/ascii.hpp"
#include "util/http_status.hpp"
#include "util/percent.hpp"

namespace lindevar::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Awaiting with this token gives a tuple that begins with the error code instead of throwing, so a
// broken connection is an ordinary result to test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A request header longer than this ends the read with Beast's header_limit error, which refuse()
// answers with 431.
constexpr std::size_t header_limit = 64 * 1024;

using util::ascii_iequals;

// Strips spaces and tabs only. The result points into the argument's storage, which must outlive
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty segments: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "", so a trailing
// slash makes a different path. An empty path gives one empty segment. The views point into
// `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The size test keeps a lone "{" from counting as both ends. "{}" passes and captures under an
// empty name.
bool is_capture(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Gives the token of a Bearer Authorization header, or nullopt for a missing header, another
// scheme or an empty token.
std::optional<std::string> bearer_of(const Headers& headers) {
  auto value = find_header(headers, "Authorization");
  if (!value) return std::nullopt;
  std::string_view v = trim(*value);
  constexpr std::string_view scheme = "Bearer";
  // The length test comes first, so reading the character after the scheme stays in range. That
  // character must be a space: "Bearerabc" is refused, while "bearer  abc" gives "abc".
  if (v.size() <= scheme.size() || !ascii_iequals(v.substr(0, scheme.size()), scheme) || v[scheme.size()] != ' ')
    return std::nullopt;
  auto token = trim(v.substr(scheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Writes the answer ourselves instead of through Beast's serializer: tests need status codes
// and reason phrases (empty ones included) that Beast would replace. The body follows separately.
std::string serialize_head(const Reply& reply, std::uint64_t body_size, bool keep_alive, unsigned request_version) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  // A reason that is set wins even when it is empty; only an unset one falls back to the standard
  // phrase, or to nothing for an unknown status.
  out += reply.reason ? *reply.reason : std::string(util::standard_reason_phrase(reply.status).value_or(""));
  out += "\r\n";
  for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  // Defaults fill in only what the reply did not set itself, so a test can send its own, even
  // wrong, Content-Type, Content-Length or Connection.
  if (body_size > 0 && !find_header(reply.headers, "Content-Type"))
    out += reply.body_file ? "Content-Type: application/octet-stream\r\n" : "Content-Type: application/json\r\n";
  // HTTP gives 1xx, 204 and 304 answers no body, so no length is announced for them.
  bool bodiless_status = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodiless_status && !find_header(reply.headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  // HTTP/1.1 keeps connections open unless told otherwise, so only closing needs a header there.
  // An HTTP/1.0 client (version below 11) has to be told that the connection stays.
  if (!find_header(reply.headers, "Connection")) {
    if (!keep_alive)
      out += "Connection: close\r\n";
    else if (request_version < 11)
      out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// For a HEAD request the length of the body is still announced but the body is left out. Looks
// only at reply.body, not at a body file.
std::string serialize(const Reply& reply, bool keep_alive, unsigned request_version, bool head) {
  std::string out = serialize_head(reply, reply.body.size(), keep_alive, request_version);
  if (!head) out += reply.body;
  return out;
}

// True only when the first Connection header holds nothing but "close", in any case; a list of
// options does not count.
bool wants_close(const Reply& reply) {
  auto connection = find_header(reply.headers, "Connection");
  return connection && ascii_iequals(trim(*connection), "close");
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Walks the pairs from left to right and returns the first usable value. For "a=1&b&a=2", "a"
// gives "1", "b" gives an empty string, and "c" gives nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // Without a '=' `eq` is npos, and the whole pair is the key. Keys are compared after decoding,
    // so an encoded name still matches; one that cannot be decoded is passed over.
    auto key = util::percent_decode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = util::percent_decode(pair.substr(eq + 1));
    // A value that cannot be decoded does not end the search: a later pair of the same name may
    // still answer.
    if (value) return *value;
  }
  return std::nullopt;
}

std::string ok_envelope(const json::Json& data, util::UtcTime server_time) {
  json::Json envelope = json::Json::object();
  envelope["serverTime"] = util::format_rfc3339(server_time).value();
  envelope["data"] = data;
  return json::write_compact(envelope);
}

// The retryAfterSeconds member appears only when a value is given, so zero is written out while
// nullopt leaves the key away.
std::string error_envelope(std::string_view code, std::string_view message,
                           std::optional<std::int64_t> retry_after_seconds) {
  json::Json error = json::Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  if (retry_after_seconds) error["retryAfterSeconds"] = *retry_after_seconds;
  json::Json envelope = json::Json::object();
  envelope["error"] = std::move(error);
  return json::write_compact(envelope);
}

// Sets no headers; serialize_head() supplies the JSON content type and the length.
Reply error_reply(int status, std::string_view code, std::string_view message,
                  std::optional<std::int64_t> retry_after_seconds) {
  return Reply{.status = status, .body = error_envelope(code, message, retry_after_seconds)};
}

// `segments` and `captures` are derived from `pattern` by add_route() before the route is shared.
// From then on requests hold it as a pointer to const, so a route replaced in the table lives
// until its last request is done.
struct DeviceService::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  // The number of "{name}" segments; match_locked() prefers the route with fewer.
  std::size_t captures = 0;
  Handler handler;
  StreamHandler stream;  // set instead of `handler` for a streamed route
};

// One entry in the queue of a method and path. take_script() serves the front entry until
// `remaining` reaches zero, then drops it.
struct DeviceService::Script {
  Reply reply;
  std::optional<std::size_t> remaining;  // nullopt: never used up
};

namespace {

using TlsStream = beast::ssl_stream<tcp::socket>;

// An accepted connection as the runtime sees it, whatever it speaks.
struct Link {
  virtual ~Link() = default;
  // Closes the socket at once and ends whatever waits on it.
  virtual void abort() = 0;
  // Queues a frame for a live connection.
  virtual void push(LiveFrame frame) = 0;
};

// Built over a plain socket or a TLS stream, so the same coroutines serve both. The coroutines own
// it through shared_ptr, while Runtime keeps raw Link pointers. Its members are used on the
// service thread only.
template <class Stream>
struct Connection final : Link {
  // Decides at compile time whether serve() does a handshake and finish() a TLS shutdown.
  static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

  // HTTP runs on ws.next_layer(); an upgrade then goes on with the same stream.
  websocket::stream<Stream> ws;
  asio::steady_timer timer;  // delayed answers, the TLS goodbye
  asio::steady_timer wake;   // the writer of a live connection sleeps on it
  // Frames waiting for send_queued(), oldest first.
  std::deque<LiveFrame> outbox;
  // Set by abort() and not cleared again: push() then discards its frame and the writer returns.
  bool ended = false;
  bool deaf = false;  // holding: nothing more is read, and the socket stays open until the end

  template <class... Args>
  Connection(asio::io_context& io, Args&&... args) : ws(std::forward<Args>(args)...), timer(io), wake(io) {}

  // The layer beneath WebSocket: plain HTTP and the raw live frames are written here, past Beast's
  // framing.
  Stream& stream() { return ws.next_layer(); }
  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  void abort() override {
    // Set before the timers are cancelled, so whoever wakes from them finds it. The calls with an
    // error code do not throw, which matters because abort() may run again on a closed socket.
    ended = true;
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    timer.cancel();
    wake.cancel();
  }
  void push(LiveFrame frame) override {
    if (ended) return;
    outbox.push_back(std::move(frame));
    // Ends the writer's sleep. If the writer is busy with a frame there is no wait to cancel, and
    // it finds the new one when it looks at the outbox again.
    wake.cancel();
  }
};

// Gives the error code that goes with a refused upgrade's status. For example, 503 becomes
// UNAVAILABLE and 409 falls to BAD_REQUEST.
std::string_view refusal_code(int status) {
  switch (status) {
    case 401:
      return "UNAUTHORIZED";
    case 403:
      return "FORBIDDEN";
    case 404:
      return "NOT_FOUND";
    case 429:
      return "RATE_LIMITED";
    default:
      return status >= 500 ? "UNAVAILABLE" : "BAD_REQUEST";
  }
}

}  // namespace

// What one run of the service owns; start() makes a new one each time. A single thread runs `io`,
// so coroutines and posted jobs do not interrupt each other except where they await.
struct DeviceService::Runtime {
  DeviceService* service;
  // Set as soon as a stop is asked for and read from other threads. `stopping` follows later, once
  // the service thread carries the stop out.
  std::atomic<bool> stop_requested{false};
  // Touched only on the service thread. Declared before io so that coroutine frames destroyed
  // with io still find them.
  bool stopping = false;
  // Raw pointers: serve() enters its connection and takes it out again before it lets go of the
  // object.
  std::set<Link*> connections;
  // Connections that frames are delivered to. An emptied set is removed, so a device that is found
  // has at least one.
  std::map<std::string, std::set<Link*>> live;  // by device
  std::optional<ssl::context> tls;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  explicit Runtime(DeviceService* s) : service(s) {}

  void close_all() {
    // Comes first, because closing the acceptor and the sockets wakes coroutines that test this
    // flag to end. Once they are done `io` has no work left and its run() returns.
    stopping = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    // abort() may end a connection's life; walk a copy.
    auto all = connections;
    for (auto* c : all) c->abort();
  }

  // May be called from another thread. The flag turns new jobs away at once; the closing is posted
  // because sockets may be touched only on the service thread.
  void request_stop() {
    stop_requested = true;
    asio::post(io, [this] { close_all(); });
  }

  // Keeps the service's own count in step with `live`, so that other threads can read the count
  // under mutex_ without touching this map.
  void join_live(const std::string& device_id, Link* link) {
    live[device_id].insert(link);
    service->live_count_changed(device_id, true);
  }

  void leave_live(const std::string& device_id, Link* link) {
    auto found = live.find(device_id);
    // Leaving twice is normal: deliver() may take a link off first and go_live() tries again at
    // its end. Only the call that really erases it lowers the count.
    if (found == live.end() || found->second.erase(link) == 0) return;
    if (found->second.empty()) live.erase(found);
    service->live_count_changed(device_id, false);
  }

  // Returns how many connections the frame was queued for, which does not say that it has been
  // written.
  std::size_t deliver(const std::string& device_id, const LiveFrame& frame) {
    auto found = live.find(device_id);
    if (found == live.end()) return 0;
    // A copy, since leave_live() below erases from the set and may remove the set itself.
    std::vector<Link*> targets(found->second.begin(), found->second.end());
    // These frames end the connection or stop its reading, so it leaves the count before the frame
    // is queued. Once send_frame() returns, the test no longer finds it counted and later frames
    // do not go to it.
    if (frame.kind == LiveFrame::Kind::close || frame.kind == LiveFrame::Kind::drop || frame.hold)
      for (auto* t : targets) leave_live(device_id, t);
    for (auto* t : targets) t->push(frame);
    return targets.size();
  }

  std::size_t drop_all() {
    // The ids are copied first because deliver() removes entries from `live` while it drops.
    std::vector<std::string> devices;
    for (const auto& [id, links] : live) devices.push_back(id);
    std::size_t dropped = 0;
    for (const auto& id : devices) dropped += deliver(id, LiveFrame::drop());
    return dropped;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // close_all() closes the acceptor, which ends the pending accept; this test then ends the
      // loop. Another accept error costs just that one connection.
      if (stopping || !acceptor.is_open()) co_return;
      if (ec) continue;
      boost::system::error_code ignored;
      // Sends small writes at once instead of letting TCP gather them, so frames and body parts
      // are not delayed.
      socket.set_option(tcp::no_delay(true), ignored);
      // Each connection runs as its own coroutine. The empty completion handler swallows what it
      // throws, so a failure ends that connection and not the others.
      if (tls)
        asio::co_spawn(io, serve(std::make_shared<Connection<TlsStream>>(io, std::move(socket), *tls)),
                       [](std::exception_ptr) {});
      else
        asio::co_spawn(io, serve(std::make_shared<Connection<tcp::socket>>(io, std::move(socket))),
                       [](std::exception_ptr) {});
    }
  }

  template <class Stream>
  asio::awaitable<void> write(Connection<Stream>& c, std::string_view bytes) {
    // The outcome is dropped: callers end the connection next either way. The bytes must stay
    // alive until the await is over.
    co_await asio::async_write(c.stream(), asio::buffer(bytes.data(), bytes.size()), use_tuple);
  }

  // Ends the connection after everything written so far, so the peer reads it all before the end.
  // `unread` says the peer may still be sending a body nobody read: closing on unread bytes would
  // reset the connection and could destroy the answer before the peer reads it, so what comes is
  // read and dropped for a while first.
  template <class Stream>
  asio::awaitable<void> finish(Connection<Stream>& c, bool unread = false) {
    if constexpr (Connection<Stream>::tls) {
      // close_notify lets the peer tell the end from a cut; a peer that does not answer it is not
      // waited for long.
      c.timer.expires_after(std::chrono::seconds(1));
      // Closing the socket makes the shutdown below fail, which bounds it to about a second. A
      // cancelled timer arrives with an error and leaves the socket alone.
      c.timer.async_wait([&socket = c.socket()](boost::system::error_code ec) {
        if (!ec) socket.close(ec);
      });
      co_await c.stream().async_shutdown(use_tuple);
      c.timer.cancel();
    } else if (unread) {
      boost::system::error_code ec;
      // Sending ends first, so the peer sees the end of the answer while its own bytes are still
      // taken in.
      c.socket().shutdown(tcp::socket::shutdown_send, ec);
      c.timer.expires_after(std::chrono::seconds(1));
      c.timer.async_wait([&socket = c.socket()](boost::system::error_code ec) {
        if (!ec) socket.close(ec);
      });
      std::array<char, 16 * 1024> dropped;
      for (;;) {
        auto [rec, n] = co_await c.socket().async_read_some(asio::buffer(dropped), use_tuple);
        // Ends when the peer closes, when the timer closes the socket after a second, or when the
        // service stops.
        if (rec || stopping) break;
      }
      c.timer.cancel();
    }
    boost::system::error_code ec;
    c.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.socket().close(ec);
  }

  // Answers a request the service could not read, when it is worth an answer.
  template <class Stream>
  asio::awaitable<void> refuse(Connection<Stream>& c, boost::system::error_code ec) {
    // Only errors of the HTTP parser earn an answer. A lost socket, the ordinary end between two
    // requests (end_of_stream) and a request cut off midway (partial_message) leave this empty. In
    // the last test bad_target serves merely to name the parser's error category.
    std::optional<Reply> refusal;
    if (ec == http::error::body_limit)
      refusal = error_reply(413, "PAYLOAD_TOO_LARGE", "Request body too large");
    else if (ec == http::error::header_limit)
      refusal = error_reply(431, "BAD_REQUEST", "Request header too large");
    else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message)
      refusal = error_reply(400, "BAD_REQUEST", "Malformed request");
    if (refusal) {
      // The answer announces the close, as what follows on the connection cannot be read as a
      // request any more. The rest of the refused request may still be arriving, so finish() is
      // told to drain it.
      co_await write(c, serialize(*refusal, false, 11, false));
      co_await finish(c, true);
    }
  }

  // Waits on the connection's timer; false when the service stops meanwhile.
  template <class Stream>
  asio::awaitable<bool> hold(Connection<Stream>& c, std::chrono::milliseconds duration) {
    // A duration of zero or less does not wait. A stop aborts the connection, which cancels this
    // timer, so a long delay does not hold up stop().
    if (duration > std::chrono::milliseconds::zero()) {
      c.timer.expires_after(duration);
      co_await c.timer.async_wait(use_tuple);
    }
    co_return !stopping;
  }

  // Sends the answer to a request; true when the connection goes on to the next one. `unread`: the
  // request's body was not read, so the connection closes after the answer.
  template <class Stream>
  asio::awaitable<bool> respond(Connection<Stream>& c, Reply reply, bool keep_alive_asked, unsigned version, bool head,
                                bool unread) {
    // The delay comes before everything else, so a dropped or raw answer can be late as well.
    if (!co_await hold(c, reply.delay)) co_return false;
    if (reply.drop) {
      c.abort();
      co_return false;
    }
    // Raw bytes go out as they are, without a head. Their length means nothing to HTTP framing
    // here, so the connection ends after them.
    if (reply.raw) {
      co_await write(c, *reply.raw);
      co_await finish(c, unread);
      co_return false;
    }
    // Keeps the status line at three digits, as HTTP requires.
    if (reply.status < 100 || reply.status > 999) reply = error_reply(500, "INTERNAL", "Reply status outside 100-999");

    std::ifstream file;
    std::uint64_t size = reply.body.size();
    if (reply.body_file) {
      std::error_code fec;
      // The size has to be known before the head goes out, because it becomes the Content-Length.
      // A body file takes the place of reply.body.
      size = std::filesystem::file_size(*reply.body_file, fec);
      if (!fec) file.open(*reply.body_file, std::ios::binary);
      if (fec || !file) {
        // Replaces the whole reply, so body_file is unset as well and the error text is sent from
        // memory.
        reply = error_reply(500, "INTERNAL", "Reply body file is unreadable");
        size = reply.body.size();
      }
    }
    // Unread body bytes would be taken for the next request, so such a connection cannot go on. A
    // reply with its own "Connection: close" is held to it.
    bool keep_alive = keep_alive_asked && !unread && !wants_close(reply);
    std::string bytes = serialize_head(reply, size, keep_alive, version);
    // Files, cuts and stalls need the loop below. An ordinary body joins the head in one write,
    // and a HEAD answer sends no body.
    bool in_parts = !head && (reply.body_file || reply.cut_after || reply.stall_after);
    if (!in_parts && !head) bytes += reply.body;
    auto [wec, wn] = co_await asio::async_write(c.stream(), asio::buffer(bytes), use_tuple);
    if (wec || stopping) co_return false;

    if (in_parts) {
      // The head has already announced the full size. With a size of 100 and cut_after 40, 40
      // bytes go out and the connection closes; a cut_after of 500 changes nothing.
      const std::uint64_t end = reply.cut_after ? std::min(*reply.cut_after, size) : size;
      std::uint64_t sent = 0;
      // Starts as true when no stall is wanted, so the code below reads stall_after only when it
      // is set.
      bool stalled = !reply.stall_after;
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        // Tested before the end of the body, so a stall placed right at the last byte still
        // happens. With stall_after 0 the client gets the head and then waits.
        if (!stalled && sent >= *reply.stall_after) {
          stalled = true;
          if (!co_await hold(c, reply.stall_for)) co_return false;
        }
        if (sent >= end) break;
        // At most one chunk at a time: 150000 bytes leave as 65536, 65536 and 18928. A pending
        // stall shortens the part so that it ends exactly at the stall.
        std::uint64_t room = std::min<std::uint64_t>(chunk.size(), end - sent);
        if (!stalled) room = std::min(room, *reply.stall_after - sent);
        std::string_view part;
        if (reply.body_file) {
          file.read(chunk.data(), static_cast<std::streamsize>(room));
          // A read that reaches the end of the file comes up short, so the count actually read
          // decides, not `room`.
          part = {chunk.data(), static_cast<std::size_t>(file.gcount())};
        } else {
          part = std::string_view(reply.body).substr(sent, room);
        }
        if (part.empty()) {  // the file shrank under us: the announced length cannot be kept
          c.abort();
          co_return false;
        }
        auto [pec, pn] = co_await asio::async_write(c.stream(), asio::buffer(part.data(), part.size()), use_tuple);
        if (pec || stopping) co_return false;
        sent += part.size();
      }
      // The body was cut short on purpose: the peer sees an orderly end before the announced
      // length is reached.
      if (end < size) {
        co_await finish(c);
        co_return false;
      }
    }
    if (!keep_alive) {
      co_await finish(c, unread);
      co_return false;
    }
    co_return true;
  }

  // A request for a streamed route, its header read: the route decides, then the body (if it is
  // wanted) goes to its sink as it arrives. True when the connection goes on to the next request.
  template <class Stream>
  asio::awaitable<bool> serve_streamed(Connection<Stream>& c, beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& header, const Request& request,
                                       const StreamHandler& handler) {
    // Read now, because `header` is moved from further down. A body still to come is told by the
    // parser not being done after the header.
    const bool keep_alive = header.get().keep_alive();
    const unsigned version = header.get().version();
    const bool has_body = !header.is_done();
    const bool has_length = header.content_length().has_value();

    Intake intake;
    // A script answers in place of the route, and the handler does not run.
    if (auto scripted = service->take_script(request.method, request.path)) {
      intake.reply = std::move(*scripted);
    } else {
      try {
        intake = handler(request);
      } catch (const std::exception& e) {
        intake = Intake{.reply = error_reply(500, "INTERNAL", std::string("Handler failed: ") + e.what())};
      } catch (...) {
        intake = Intake{.reply = error_reply(500, "INTERNAL", "Handler failed")};
      }
    }
    // Either the route has answered without wanting the body, or it gave neither answer nor sink,
    // which becomes a 500. A body that was announced stays unread, so respond() closes the
    // connection.
    if (intake.reply || !intake.sink) {
      Reply reply = intake.reply ? std::move(*intake.reply) : error_reply(500, "INTERNAL", "The route took no body");
      co_return co_await respond(c, std::move(reply), keep_alive, version, false, has_body);
    }

    auto sink = std::move(intake.sink);
    // Beast allows the body type to change only while no body has been read, which is why serve()
    // calls this with just the header in.
    http::request_parser<http::buffer_body> body(std::move(header));
    // An announced length lifts the limit, so a streamed route may take more than body_limit. A
    // body without a length, such as a chunked one, is still held to it.
    if (has_length)
      body.body_limit(boost::none);
    else
      body.body_limit(service->options_.body_limit);
    if (has_body) {
      // A client that sent this header waits for the go-ahead before it sends the body. It is
      // given only now, after the route has agreed to take the body.
      auto expect = body.get()[http::field::expect];
      if (ascii_iequals(trim({expect.data(), expect.size()}), "100-continue")) {
        constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c.stream(), asio::buffer(go_on.data(), go_on.size()), use_tuple);
        if (wec || stopping) co_return false;
      }
    }

    std::uint64_t received = 0;
    // As in respond(), true from the start when there is no stall to make.
    bool stalled = !intake.stall_after;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      // Both faults are tested before the end of the body, so they also strike at its last byte,
      // or at 0 before a byte is read. When both sit at the same byte the drop wins.
      if (intake.drop_after && received >= *intake.drop_after) {
        c.abort();
        co_return false;
      }
      if (!stalled && received >= *intake.stall_after) {
        stalled = true;
        if (!co_await hold(c, intake.stall_for)) co_return false;
      }
      if (body.is_done()) break;
      // Read no further than the next fault, so it strikes at exactly its byte.
      std::uint64_t room = chunk.size();
      // With drop_after 100000, a first read that fills its 65536 bytes leaves at most 34464 for
      // the next, and the drop follows at byte 100000.
      if (intake.drop_after) room = std::min(room, *intake.drop_after - received);
      if (!stalled) room = std::min(room, *intake.stall_after - received);
      auto& part = body.get().body();
      part.data = chunk.data();
      part.size = static_cast<std::size_t>(room);
      part.more = true;
      auto [ec, n] = co_await http::async_read_some(c.stream(), buffer, body, use_tuple);
      if (stopping) co_return false;
      // Means only that the given buffer is full, which is expected for a body longer than one
      // chunk.
      if (ec == http::error::need_buffer) ec = {};
      // Beast lowers `size` to the space still free, so the difference is what arrived.
      auto got = static_cast<std::size_t>(room) - body.get().body().size;
      // Handed on before the error is looked at, so the sink also gets the bytes that came in
      // together with a failure.
      if (got > 0) {
        received += got;
        std::optional<Reply> stop;
        try {
          stop = sink->write({chunk.data(), got});
        } catch (...) {
          stop = error_reply(500, "INTERNAL", "Body sink failed");
        }
        // The sink may end the upload early with an answer. The rest of the body stays unread, so
        // the connection closes after it.
        if (stop) {
          // Destroyed before the answer leaves, so what the sink holds is let go by the time the
          // client reads the reply. The other paths that answer do the same.
          sink.reset();
          co_return co_await respond(c, std::move(*stop), false, version, false, true);
        }
      }
      if (ec) {
        sink.reset();
        // Too long a body is answered; after another read error the connection is cut. In both
        // cases the sink is destroyed without finish(), so it can tell an incomplete body.
        if (ec == http::error::body_limit)
          co_return co_await respond(c, error_reply(413, "PAYLOAD_TOO_LARGE", "Request body too large"), false, version,
                                     false, true);
        c.abort();
        co_return false;
      }
    }
    Reply reply;
    try {
      // Reached only when the whole body has arrived. With nothing left unread, the connection may
      // go on to another request.
      reply = sink->finish();
    } catch (...) {
      reply = error_reply(500, "INTERNAL", "Body sink failed");
    }
    sink.reset();
    co_return co_await respond(c, std::move(reply), keep_alive, version, false, false);
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Connection<Stream>> shared) {
    auto& c = *shared;
    connections.insert(&c);
    // Takes the connection out of the set on each way out, including when the coroutine's frame is
    // destroyed unfinished together with `io`.
    struct Unregister {
      Runtime* rt;
      Link* c;
      ~Unregister() { rt->connections.erase(c); }
    } unregister{this, &c};

    if constexpr (Connection<Stream>::tls) {
      auto [ec] = co_await c.stream().async_handshake(ssl::stream_base::server, use_tuple);
      // A failed handshake leaves no channel to answer on, so the connection just ends.
      if (ec || stopping) co_return;
    }

    // Lives across requests: a read may already have taken in the start of the next one, which
    // would be lost with a new buffer.
    beast::flat_buffer buffer;
    for (;;) {
      if (stopping) co_return;
      // A Beast parser reads a single message, so each request gets its own.
      http::request_parser<http::string_body> parser;
      parser.header_limit(header_limit);
      // Whether the limit applies depends on the route, known only once the header is in.
      parser.body_limit(boost::none);

      auto [ec, n] = co_await http::async_read_header(c.stream(), buffer, parser, use_tuple);
      if (stopping) co_return;
      if (ec) {
        co_await refuse(c, ec);
        co_return;
      }

      Request request;
      {
        const auto& message = parser.get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // "/a?b=1" splits into the path "/a" and the query "b=1"; without a '?' the whole target
        // is the path. Neither is decoded here.
        auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        for (const auto& field : message)
          request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        request.bearer_token = bearer_of(request.headers);
      }
      // An upgrade asked for on another path is treated as an ordinary request.
      const bool upgrade = websocket::is_upgrade(parser.get()) && request.path == live_path;

      if (!upgrade) {
        // Has to be decided before the body is read, since a streamed route takes it piece by
        // piece.
        if (auto route = service->streamed_route(request)) {
          // Recorded before it is served and with an empty body, as the body goes to the sink
          // only.
          service->record({request.method, request.target, request.headers, ""});
          if (!co_await serve_streamed(c, buffer, parser, request, route->stream)) co_return;
          continue;
        }
      }

      // An announced length over the limit is refused before the go-ahead and before a byte of the
      // body is read. Such a request is not recorded.
      if (auto length = parser.content_length(); length && *length > service->options_.body_limit) {
        co_await refuse(c, http::error::body_limit);
        co_return;
      }
      // Catches a body that announced no length; async_read() then fails as soon as it grows too
      // long.
      parser.body_limit(service->options_.body_limit);
      if (!parser.is_done()) {
        auto expect = parser.get()[http::field::expect];
        if (ascii_iequals(trim({expect.data(), expect.size()}), "100-continue")) {
          constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(c.stream(), asio::buffer(go_on.data(), go_on.size()), use_tuple);
          if (wec || stopping) co_return;
        }
        std::tie(ec, n) = co_await http::async_read(c.stream(), buffer, parser, use_tuple);
        if (stopping) co_return;
        if (ec) {
          co_await refuse(c, ec);
          co_return;
        }
      }

      const auto& message = parser.get();
      request.body = message.body();
      // Recorded before the answer is made, so a client that holds its answer finds the request in
      // requests().
      service->record({request.method, request.target, request.headers, request.body});

      Reply reply;
      if (upgrade) {
        auto verdict = service->judge_upgrade(request);
        if (verdict) {
          // The connection belongs to WebSocket from here on and does not come back to HTTP. A
          // refused upgrade is answered like any request and may keep its connection.
          co_await go_live(shared, std::move(*verdict), parser.release());
          co_return;
        }
        reply = std::move(verdict.error());
      } else {
        reply = service->answer(request);
      }
      if (!co_await respond(c, std::move(reply), message.keep_alive(), message.version(), request.method == "HEAD",
                            false))
        co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> go_live(std::shared_ptr<Connection<Stream>> c, std::string device_id,
                                http::request<http::string_body> upgrade) {
    // The service never pings on its own; the handshake time-out also bounds a close handshake.
    c->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
    // Counted before the 101 leaves, so a client holding its 101 finds itself counted.
    join_live(device_id, c.get());
    // Answers the upgrade request that serve() has already read, instead of reading one from the
    // stream.
    auto [ec] = co_await c->ws.async_accept(upgrade, use_tuple);
    if (ec || stopping) {
      leave_live(device_id, c.get());
      c->abort();
      co_return;
    }
    // Reading and writing run as two coroutines that share ownership, so the connection lives
    // until both are done.
    asio::co_spawn(io, send_queued(c), [](std::exception_ptr) {});
    beast::flat_buffer buffer;
    // The writer may have gone deaf before the first read (it starts inline, a frame may be queued).
    while (!c->deaf) {
      auto [rec, n] = co_await c->ws.async_read(buffer, use_tuple);
      if (rec || stopping) break;
      // What the client sends is thrown away. Reading still matters: it lets Beast answer pings
      // and close frames and notices when the peer is gone.
      buffer.clear();
    }
    // Keeps a held connection open and silent. The wait has no end of its own; abort() sets
    // `ended` and cancels the timer.
    while (c->deaf && !c->ended) {
      c->timer.expires_at(asio::steady_timer::time_point::max());
      co_await c->timer.async_wait(use_tuple);
    }
    leave_live(device_id, c.get());
    c->abort();
  }

  // A close frame as the service writes it, for sending past Beast (which would wait for the answer).
  static std::string close_frame_bytes(const LiveFrame& frame) {
    const std::string_view reason(frame.payload.data(), std::min<std::size_t>(frame.payload.size(), 123));
    // 0x88 marks a final close frame, then come the length, the code with its high byte first, and
    // the reason. Code 1001 with "bye" gives 88 05 03 E9 62 79 65. Limiting the reason to 123
    // bytes keeps the length at 125 or less, which fits this single byte.
    std::string bytes{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(frame.close_code >> 8),
                      static_cast<char>(frame.close_code & 0xff)};
    bytes += reason;
    return bytes;
  }

  // Writes `bytes` past Beast. With `hold`, the reader stops first (its pending read ends) and the
  // socket is then left open. False when the write failed and the connection is over.
  template <class Stream>
  asio::awaitable<bool> write_raw(std::shared_ptr<Connection<Stream>> c, std::string bytes, bool hold) {
    if (hold) {
      // Set before the cancel, so the reader finds it when its read ends and goes on to wait
      // instead of closing the connection.
      c->deaf = true;
      boost::system::error_code ignored;
      c->socket().cancel(ignored);
    }
    auto [ec, n] = co_await asio::async_write(c->stream(), asio::buffer(bytes), use_tuple);
    if (ec) c->abort();
    co_return !ec;
  }

  // The only writer of a live connection, so frames leave in the order they were queued.
  template <class Stream>
  asio::awaitable<void> send_queued(std::shared_ptr<Connection<Stream>> c) {
    for (;;) {
      // Nothing awaits between the look at the outbox and the sleep, so a push() cannot slip in
      // unnoticed. The loop looks again after each wake-up.
      while (c->outbox.empty() && !c->ended) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(use_tuple);
      }
      // Frames still queued when the connection ends are discarded.
      if (c->ended) co_return;
      LiveFrame frame = std::move(c->outbox.front());
      c->outbox.pop_front();
      switch (frame.kind) {
        case LiveFrame::Kind::text:
        case LiveFrame::Kind::binary: {
          c->ws.text(frame.kind == LiveFrame::Kind::text);
          auto [ec, n] = co_await c->ws.async_write(asio::buffer(frame.payload), use_tuple);
          if (ec) {
            c->abort();
            co_return;
          }
          break;
        }
        case LiveFrame::Kind::close: {
          if (frame.hold) {
            if (!co_await write_raw(c, close_frame_bytes(frame), true)) co_return;
            // Back to the loop, where the writer sleeps until abort(), as the client's answer to
            // the close is not awaited.
            break;
          }
          // A close frame has room for 123 bytes of reason.
          std::string_view reason(frame.payload.data(), std::min<std::size_t>(frame.payload.size(), 123));
          // Waits for the client's own close frame, within the handshake time-out set in
          // go_live().
          co_await c->ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(frame.close_code), reason), use_tuple);
          c->abort();
          co_return;
        }
        case LiveFrame::Kind::drop:
          c->abort();
          co_return;
        case LiveFrame::Kind::raw:
          if (!co_await write_raw(c, std::move(frame.payload), frame.hold)) co_return;
          break;
      }
    }
  }
};

// A failed start does not throw; the error is kept for start_result().
DeviceService::DeviceService(Options options) : options_(std::move(options)) { start_result_ = start(); }

DeviceService::~DeviceService() {
  // Comes before the directory is removed, so that handlers are no longer working with files in
  // it.
  stop();
  if (scratch_) {
    std::error_code ec;
    std::filesystem::remove_all(*scratch_, ec);
  }
}

// Tells about the start made by the constructor. A later start() returns its own result and leaves
// this one alone.
Result<void> DeviceService::start_result() const {
  std::lock_guard lock(mutex_);
  return start_result_;
}

// Builds the new Runtime completely before storing it, so a failure on the way leaves the service
// stopped. Holds mutex_ throughout, except while it joins an earlier thread.
Result<void> DeviceService::start() {
  try {
    std::unique_lock lock(mutex_);
    // A runtime that is still here although stopped was stopped from its own thread and has not
    // been joined yet.
    if (runtime_) {
      if (!runtime_->stop_requested) return fail("device service: already running");
      if (runtime_->thread.get_id() == std::this_thread::get_id())
        return fail("device service: cannot restart from its own thread");
      auto old = std::move(runtime_);
      // The old thread may need mutex_ to end, for example to record a request, so joining under
      // the lock could hang.
      lock.unlock();
      old->thread.join();
      // Gone before the lock is taken again: what it still holds may report to the service.
      old.reset();
      lock.lock();
    }

    boost::system::error_code ec;
    asio::ip::address address;
    if (options_.host == "localhost") {
      address = asio::ip::address_v4::loopback();
    } else {
      address = asio::ip::make_address(options_.host, ec);
      if (ec) return fail("device service: bad host '" + options_.host + "'");
    }
    if (!address.is_loopback()) return fail("device service: host must be a loopback address");

    auto rt = std::make_unique<Runtime>(this);
    tcp::endpoint endpoint(address, options_.port);
    // Reads the shared `ec`, so it has to be called right after the operation it reports on.
    auto check = [&](std::string_view what) -> Result<void> {
      if (ec) return fail("device service: " + std::string(what) + ": " + ec.message());
      return {};
    };
    if (options_.tls) {
      // Set up before the accept loop runs, which picks plain or TLS connections by whether this
      // is present.
      rt->tls.emplace(ssl::context::tls_server);
      const auto& identity = *options_.tls;
      rt->tls->use_certificate_chain(
          asio::buffer(identity.certificate_chain_pem.data(), identity.certificate_chain_pem.size()), ec);
      if (auto r = check("TLS certificate chain"); !r) return r;
      rt->tls->use_private_key(asio::buffer(identity.private_key_pem.data(), identity.private_key_pem.size()),
                               ssl::context::pem, ec);
      if (auto r = check("TLS private key"); !r) return r;
    }
    rt->acceptor.open(endpoint.protocol(), ec);
    if (auto r = check("open"); !r) return r;
    // Lets a restart bind the same port while old connections linger in the system. An error here
    // is not reported, as bind() overwrites it.
    rt->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    rt->acceptor.bind(endpoint, ec);
    if (auto r = check("bind"); !r) return r;
    rt->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (auto r = check("listen"); !r) return r;
    // With port 0 the system picks a free port, and this is how it becomes known.
    auto bound = rt->acceptor.local_endpoint(ec);
    if (auto r = check("local endpoint"); !r) return r;

    // Spawned before the thread begins, since run() returns at once when there is no work.
    asio::co_spawn(rt->io, rt->accept_loop(), [](std::exception_ptr) {});
    // Holds a bare pointer, which stays valid because the thread is joined before the Runtime is
    // destroyed.
    rt->thread = std::thread([r = rt.get()] {
      for (;;) {
        try {
          r->io.run();
          return;
        } catch (...) {
          // A throwing completion must not take the thread down; keep serving.
        }
      }
    });
    // port_ is left as it is by stop(), so port() still gives the last port used. The live counts
    // begin again from nothing.
    port_ = bound.port();
    live_counts_.clear();
    runtime_ = std::move(rt);
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("device service: ") + e.what());
  }
}

void DeviceService::stop() {
  std::unique_lock lock(mutex_);
  if (!runtime_) return;
  runtime_->request_stop();
  // From a handler we cannot join ourselves: the thread ends on its own, and the next stop(),
  // start() or the destructor joins it.
  if (runtime_->thread.get_id() == std::this_thread::get_id()) return;
  // Taken out under the lock and joined without it: the service thread itself takes mutex_, in
  // record() for example, and could not end otherwise.
  auto rt = std::move(runtime_);
  lock.unlock();
  if (rt->thread.joinable()) rt->thread.join();
}

// False as soon as a stop is asked for, even while the thread is still winding down.
bool DeviceService::running() const {
  std::lock_guard lock(mutex_);
  return runtime_ && !runtime_->stop_requested;
}

std::uint16_t DeviceService::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::string DeviceService::base_url() const {
  if (options_.tls) return "https://localhost:" + std::to_string(port());
  std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port());
}

void DeviceService::on(std::string method, std::string pattern, Handler handler) {
  auto route = std::make_shared<Route>();
  route->method = std::move(method);
  route->pattern = std::move(pattern);
  route->handler = std::move(handler);
  add_route(std::move(route));
}

// Leaves `handler` empty; that is how streamed_route() and answer() tell the two kinds apart.
void DeviceService::on_stream(std::string method, std::string pattern, StreamHandler handler) {
  auto route = std::make_shared<Route>();
  route->method = std::move(method);
  route->pattern = std::move(pattern);
  route->stream = std::move(handler);
  add_route(std::move(route));
}

void DeviceService::add_route(std::shared_ptr<Route> route) {
  for (auto segment : split_path(route->pattern)) {
    route->segments.emplace_back(segment);
    if (is_capture(segment)) ++route->captures;
  }
  std::lock_guard lock(mutex_);
  for (auto& existing : routes_) {
    // The same method and pattern text replaces the route in its old place, which keeps its rank
    // among equals. "/a/{x}" and "/a/{y}" count as different, and both stay.
    if (existing->method == route->method && existing->pattern == route->pattern) {
      existing = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void DeviceService::script(std::string method, std::string path, Reply reply, std::size_t times) {
  // An entry with zero uses would wrap around at the first decrement in take_script() and seem
  // endless.
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  // Scripts are looked up by the exact method and path, without captures, and are served in the
  // order they were added.
  scripts_[{std::move(method), std::move(path)}].push_back({std::move(reply), times});
}

// The entry does not leave the queue by being used, so scripts added behind it wait until
// clear_scripts().
void DeviceService::script_always(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[{std::move(method), std::move(path)}].push_back({std::move(reply), std::nullopt});
}

void DeviceService::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

std::vector<RecordedRequest> DeviceService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t DeviceService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void DeviceService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool DeviceService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts what is recorded in total, including requests from before the call, and returns false
  // when the time runs out first.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// The observer is copied and called without the lock, so it may use the service itself. It runs on
// the service thread before the request is stored, so request_count() does not include this one
// yet.
void DeviceService::record(RecordedRequest request) {
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = request_observer_;
  }
  if (observer) observer(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  recorded_.notify_all();
}

void DeviceService::set_request_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  request_observer_ = std::move(observer);
}

void DeviceService::set_live_authorizer(LiveAuthorizer authorizer) {
  std::lock_guard lock(mutex_);
  live_authorizer_ = std::move(authorizer);
}

// Zero ends the refusals, and the largest size_t refuses until the setting is changed.
void DeviceService::refuse_upgrades(int status, std::size_t times) {
  std::lock_guard lock(mutex_);
  upgrade_refusal_status_ = status;
  upgrade_refusals_left_ = times;
}

std::expected<std::string, Reply> DeviceService::judge_upgrade(const Request& request) {
  LiveAuthorizer authorizer;
  {
    std::lock_guard lock(mutex_);
    // Counts each upgrade that is judged, including the refused ones.
    ++live_upgrades_;
    if (upgrade_refusals_left_ > 0) {
      if (upgrade_refusals_left_ != std::numeric_limits<std::size_t>::max()) --upgrade_refusals_left_;
      int status = upgrade_refusal_status_;
      return std::unexpected(error_reply(status, refusal_code(status), "Live events are refused right now"));
    }
    // Copied out so that test code runs without the lock held.
    authorizer = live_authorizer_;
  }
  std::optional<std::string> device_id;
  if (authorizer) {
    try {
      device_id = authorizer(request);
    } catch (...) {
      return std::unexpected(error_reply(500, "INTERNAL", "Authorizer failed"));
    }
  }
  // Without an authorizer, every upgrade that gets this far ends here.
  if (!device_id) return std::unexpected(error_reply(401, "UNAUTHORIZED", "Device is not authorized"));
  return std::move(*device_id);
}

void DeviceService::live_count_changed(const std::string& device_id, bool joined) {
  {
    std::lock_guard lock(mutex_);
    // A device without connections has no entry, so an absent key reads as zero. The test before
    // the decrement keeps the unsigned count from wrapping.
    auto& count = live_counts_[device_id];
    if (joined)
      ++count;
    else if (count > 0)
      --count;
    if (count == 0) live_counts_.erase(device_id);
  }
  live_changed_.notify_all();
}

// Runs the job on the service thread, waits for it and returns its number. Returns 0 when the
// service is stopped, when the job is destroyed unrun or throws, or when the wait runs out.
std::size_t DeviceService::on_service_thread(std::function<std::size_t(Runtime&)> job) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::size_t> value;
    void set(std::size_t v) {
      {
        std::lock_guard lock(mutex);
        // The first value stays. After a job that ran, the 0 from Promise's destructor changes
        // nothing.
        if (!value) value = v;
      }
      done.notify_all();
    }
  };
  // Reports 0 when the job is destroyed unrun, as happens to what is queued when the service stops.
  struct Promise {
    std::shared_ptr<Outcome> outcome;
    ~Promise() { outcome->set(0); }
  };
  auto outcome = std::make_shared<Outcome>();
  {
    std::unique_lock lock(mutex_);
    if (!runtime_ || runtime_->stop_requested) return 0;
    auto* rt = runtime_.get();
    // Called from a handler, waiting for this very thread would hang, so the job runs right here.
    // The lock goes first, because the job may take it again through live_count_changed().
    if (rt->io.get_executor().running_in_this_thread()) {
      lock.unlock();
      return job(*rt);
    }
    // Posted while mutex_ is held, so stop() cannot take the runtime away between the check above
    // and this line.
    asio::post(rt->io, [rt, job = std::move(job), promise = std::make_shared<Promise>(outcome)] {
      promise->outcome->set(job(*rt));
    });
  }
  // A service thread that is stuck must fail the caller, not hang it; the job owns what it uses,
  // as it may still run after that.
  constexpr auto kPatience = std::chrono::seconds(30);
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, kPatience, [&] { return outcome->value.has_value(); })) {
    std::fprintf(stderr, "the device service's thread did not run a job within %lld s\n",
                 static_cast<long long>(kPatience.count()));
    return 0;
  }
  return *outcome->value;
}

// Returns the number of live connections the frame was queued for; 0 when the device has none.
std::size_t DeviceService::send_frame(const std::string& device_id, Frame frame) {
  return on_service_thread([device_id, frame = std::move(frame)](Runtime& rt) { return rt.deliver(device_id, frame); });
}

std::size_t DeviceService::drop_live_connections() {
  return on_service_thread([](Runtime& rt) { return rt.drop_all(); });
}

std::size_t DeviceService::live_connections(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto found = live_counts_.find(device_id);
  return found == live_counts_.end() ? 0 : found->second;
}

bool DeviceService::wait_for_live_connections(const std::string& device_id, std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return live_changed_.wait_for(lock, timeout, [&] {
    auto found = live_counts_.find(device_id);
    // Waits for exactly this count, not for at least it, so a count of 0 waits until the device's
    // connections are gone.
    return (found == live_counts_.end() ? 0 : found->second) == count;
  });
}

std::size_t DeviceService::live_upgrades() const {
  std::lock_guard lock(mutex_);
  return live_upgrades_;
}

void DeviceService::set_clock_offset(util::Duration offset) {
  std::lock_guard lock(mutex_);
  clock_offset_ = offset;
}

util::UtcTime DeviceService::server_now() const {
  util::Duration offset;
  {
    std::lock_guard lock(mutex_);
    offset = clock_offset_;
  }
  auto now = util::now_utc();
  // Falls back to the unshifted time when the offset cannot be added.
  return util::add(now, offset).value_or(now);
}

// Stamps the envelope with the shifted clock. server_now() takes mutex_ itself, so this is called
// without it.
std::string DeviceService::ok_envelope(const json::Json& data) const {
  return testing::ok_envelope(data, server_now());
}

Reply DeviceService::ok_reply(const json::Json& data, int status) const {
  return Reply{.status = status, .body = ok_envelope(data)};
}

// Made on the first call and shared by later ones; the destructor removes it with its contents.
Result<std::filesystem::path> DeviceService::scratch_directory() {
  std::lock_guard lock(mutex_);
  if (scratch_) return *scratch_;
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("device service: no temporary directory: " + ec.message());
  std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = "lindevar-service-";
    for (int i = 0; i < 16; ++i) name.push_back("0123456789abcdef"[rng() % 16]);
    auto dir = base / name;
    // A name already in use gives false without an error, and the next attempt draws another. A
    // real error ends the search.
    if (std::filesystem::create_directory(dir, ec)) {
      scratch_ = dir;
      return dir;
    }
    if (ec) return fail("device service: cannot make " + dir.string() + ": " + ec.message());
  }
  return fail("device service: no free name for a scratch directory");
}

// Scripting A twice and then B once gives A, A, B, and after that nullopt, so the routes answer
// again.
std::optional<Reply> DeviceService::take_script(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto queue = scripts_.find({method, path});
  if (queue == scripts_.end() || queue->second.empty()) return std::nullopt;
  auto& entry = queue->second.front();
  // Copied before the entry is popped, as `entry` refers into the queue.
  Reply reply = entry.reply;
  if (entry.remaining && --*entry.remaining == 0) {
    queue->second.pop_front();
    if (queue->second.empty()) scripts_.erase(queue);
  }
  return reply;
}

// The caller holds mutex_. `params` is written only when a route matches, and then holds the
// captures of the best one so far.
std::shared_ptr<const DeviceService::Route> DeviceService::match_locked(
    const Request& request, std::map<std::string, std::string>& params) const {
  std::shared_ptr<const Route> best;
  auto segments = split_path(request.path);
  for (const auto& route : routes_) {
    if (route->method != request.method || route->segments.size() != segments.size()) continue;
    // Fewer captures win, and among equals the route that stands first. For "/devices/self" the
    // pattern "/devices/self" beats "/devices/{id}", whichever was added first.
    if (best && best->captures <= route->captures) continue;
    std::map<std::string, std::string> captured;
    bool match = true;
    for (std::size_t i = 0; match && i < segments.size(); ++i) {
      const auto& want = route->segments[i];
      if (!is_capture(want)) {
        // Fixed segments are compared as sent, undecoded and with regard to case.
        match = want == segments[i];
      } else if (auto decoded = util::percent_decode(segments[i]); decoded && !segments[i].empty()) {
        // The braces are cut from the name. Since the path was split before decoding, "a%2Fb" is
        // one segment and is captured as "a/b". An empty or undecodable segment does not match a
        // capture.
        captured[want.substr(1, want.size() - 2)] = std::move(*decoded);
      } else {
        match = false;
      }
    }
    if (match) {
      best = route;
      params = std::move(captured);
    }
  }
  return best;
}

std::shared_ptr<const DeviceService::Route> DeviceService::streamed_route(Request& request) const {
  std::map<std::string, std::string> params;
  std::shared_ptr<const Route> route;
  {
    std::lock_guard lock(mutex_);
    route = match_locked(request, params);
  }
  // When an ordinary route is the best match this returns null and leaves request.params alone;
  // answer() then does its own matching.
  if (!route || !route->stream) return nullptr;
  request.params = std::move(params);
  return route;
}

Reply DeviceService::answer(Request& request) {
  // Scripts come before the routes, so they also work for a path that has no route. The delays
  // from slow_routes are not added to them.
  if (auto scripted = take_script(request.method, request.path)) return std::move(*scripted);
  std::shared_ptr<const Route> best;
  std::map<std::string, std::string> params;
  {
    std::lock_guard lock(mutex_);
    best = match_locked(request, params);
  }
  // A streamed route whose request was read whole after all (it was registered meanwhile).
  if (!best || !best->handler) return error_reply(404, "NOT_FOUND", "No such route");
  request.params = std::move(params);
  try {
    Reply reply = best->handler(request);
    // The key is the method and the path as requested, such as "GET /devices/7", not the route's
    // pattern. The time is added to a delay the handler has set.
    if (auto slow = options_.slow_routes.find(request.method + " " + request.path); slow != options_.slow_routes.end())
      reply.delay += slow->second;
    return reply;
  } catch (const std::exception& e) {
    return error_reply(500, "INTERNAL", std::string("Handler failed: ") + e.what());
  } catch (...) {
    return error_reply(500, "INTERNAL", "Handler failed");
  }
}

}  // namespace lindevar::testing
