#include "device_service.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/http_status.hpp"
#include "util/percent.hpp"

namespace lindevar::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t header_limit = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

bool is_capture(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

std::optional<std::string> bearer_of(const Headers& headers) {
  auto value = find_header(headers, "Authorization");
  if (!value) return std::nullopt;
  std::string_view v = trim(*value);
  constexpr std::string_view scheme = "Bearer";
  if (v.size() <= scheme.size() || !iequals(v.substr(0, scheme.size()), scheme) || v[scheme.size()] != ' ')
    return std::nullopt;
  auto token = trim(v.substr(scheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Writes the answer ourselves instead of through Beast's serializer: tests need status codes
// and reason phrases (empty ones included) that Beast would replace.
std::string serialize(const Reply& reply, bool keep_alive, unsigned request_version, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  out += reply.reason ? *reply.reason : std::string(util::standard_reason_phrase(reply.status).value_or(""));
  out += "\r\n";
  for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  if (!reply.body.empty() && !find_header(reply.headers, "Content-Type")) out += "Content-Type: application/json\r\n";
  bool bodiless_status = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodiless_status && !find_header(reply.headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!find_header(reply.headers, "Connection")) {
    if (!keep_alive)
      out += "Connection: close\r\n";
    else if (request_version < 11)
      out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out += reply.body;
  return out;
}

bool wants_close(const Reply& reply) {
  auto connection = find_header(reply.headers, "Connection");
  return connection && iequals(trim(*connection), "close");
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = util::percent_decode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = util::percent_decode(pair.substr(eq + 1));
    if (value) return *value;
  }
  return std::nullopt;
}

std::string ok_envelope(const json::Json& data, util::UtcTime server_time) {
  json::Json envelope = json::Json::object();
  envelope["serverTime"] = util::format_rfc3339(server_time);
  envelope["data"] = data;
  return json::write_compact(envelope);
}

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

Reply error_reply(int status, std::string_view code, std::string_view message,
                  std::optional<std::int64_t> retry_after_seconds) {
  return Reply{.status = status, .body = error_envelope(code, message, retry_after_seconds)};
}

struct DeviceService::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  std::size_t captures = 0;
  Handler handler;
};

struct DeviceService::Script {
  Reply reply;
  std::optional<std::size_t> remaining;  // nullopt: never used up
};

namespace {

struct Connection {
  tcp::socket socket;
  asio::steady_timer timer;

  void abort() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    timer.cancel();
  }
  // Half-close first so the peer reads everything sent before the end.
  void finish() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }
};

}  // namespace

struct DeviceService::Runtime {
  DeviceService* service;
  std::atomic<bool> stop_requested{false};
  // Touched only on the service thread. Declared before io so that coroutine frames destroyed
  // with io still find them.
  bool stopping = false;
  std::set<Connection*> connections;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  explicit Runtime(DeviceService* s) : service(s) {}

  void close_all() {
    stopping = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto* c : connections) c->abort();
  }

  void request_stop() {
    stop_requested = true;
    asio::post(io, [this] { close_all(); });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (stopping || !acceptor.is_open()) co_return;
      if (ec) continue;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> write(Connection& c, std::string_view bytes) {
    co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Connection c{std::move(socket), asio::steady_timer(io)};
    connections.insert(&c);
    struct Unregister {
      Runtime* rt;
      Connection* c;
      ~Unregister() { rt->connections.erase(c); }
    } unregister{this, &c};

    beast::flat_buffer buffer;
    for (;;) {
      if (stopping) co_return;
      http::request_parser<http::string_body> parser;
      parser.header_limit(header_limit);
      parser.body_limit(service->options_.body_limit);

      auto [ec, n] = co_await http::async_read_header(c.socket, buffer, parser, use_tuple);
      if (stopping) co_return;
      if (!ec && !parser.is_done()) {
        auto expect = parser.get()[http::field::expect];
        if (iequals(trim({expect.data(), expect.size()}), "100-continue")) {
          constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(go_on.data(), go_on.size()), use_tuple);
          if (wec || stopping) co_return;
        }
        std::tie(ec, n) = co_await http::async_read(c.socket, buffer, parser, use_tuple);
        if (stopping) co_return;
      }
      if (ec) {
        std::optional<Reply> refusal;
        if (ec == http::error::body_limit)
          refusal = error_reply(413, "PAYLOAD_TOO_LARGE", "Request body too large");
        else if (ec == http::error::header_limit)
          refusal = error_reply(431, "BAD_REQUEST", "Request header too large");
        else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)
          refusal = error_reply(400, "BAD_REQUEST", "Malformed request");
        if (refusal) {
          co_await write(c, serialize(*refusal, false, 11, false));
          c.finish();
        }
        co_return;
      }

      const auto& message = parser.get();
      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : message)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      request.body = message.body();
      request.bearer_token = bearer_of(request.headers);
      service->record({request.method, request.target, request.headers, request.body});

      Reply reply = service->answer(request);
      if (reply.delay > std::chrono::milliseconds::zero()) {
        c.timer.expires_after(reply.delay);
        co_await c.timer.async_wait(use_tuple);
        if (stopping) co_return;
      }
      if (reply.drop) {
        c.abort();
        co_return;
      }
      if (reply.raw) {
        co_await write(c, *reply.raw);
        c.finish();
        co_return;
      }
      if (reply.status < 100 || reply.status > 999)
        reply = error_reply(500, "INTERNAL", "Reply status outside 100-999");
      bool keep_alive = message.keep_alive() && !wants_close(reply);
      std::string bytes = serialize(reply, keep_alive, message.version(), request.method == "HEAD");
      auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(bytes), use_tuple);
      if (wec || stopping) co_return;
      if (!keep_alive) {
        c.finish();
        co_return;
      }
    }
  }
};

DeviceService::DeviceService(Options options) : options_(std::move(options)) { start_result_ = start(); }

DeviceService::~DeviceService() { stop(); }

Result<void> DeviceService::start_result() const {
  std::lock_guard lock(mutex_);
  return start_result_;
}

Result<void> DeviceService::start() {
  try {
    std::unique_lock lock(mutex_);
    if (runtime_) {
      if (!runtime_->stop_requested) return fail("device service: already running");
      if (runtime_->thread.get_id() == std::this_thread::get_id())
        return fail("device service: cannot restart from its own thread");
      auto old = std::move(runtime_);
      lock.unlock();
      old->thread.join();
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
    auto check = [&](std::string_view what) -> Result<void> {
      if (ec) return fail("device service: " + std::string(what) + ": " + ec.message());
      return {};
    };
    rt->acceptor.open(endpoint.protocol(), ec);
    if (auto r = check("open"); !r) return r;
    rt->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    rt->acceptor.bind(endpoint, ec);
    if (auto r = check("bind"); !r) return r;
    rt->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (auto r = check("listen"); !r) return r;
    auto bound = rt->acceptor.local_endpoint(ec);
    if (auto r = check("local endpoint"); !r) return r;

    asio::co_spawn(rt->io, rt->accept_loop(), [](std::exception_ptr) {});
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
    port_ = bound.port();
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
  auto rt = std::move(runtime_);
  lock.unlock();
  if (rt->thread.joinable()) rt->thread.join();
}

bool DeviceService::running() const {
  std::lock_guard lock(mutex_);
  return runtime_ && !runtime_->stop_requested;
}

std::uint16_t DeviceService::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::string DeviceService::base_url() const {
  std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port());
}

void DeviceService::on(std::string method, std::string pattern, Handler handler) {
  auto route = std::make_shared<Route>();
  for (auto segment : split_path(pattern)) {
    route->segments.emplace_back(segment);
    if (is_capture(segment)) ++route->captures;
  }
  route->method = std::move(method);
  route->pattern = std::move(pattern);
  route->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  for (auto& existing : routes_) {
    if (existing->method == route->method && existing->pattern == route->pattern) {
      existing = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void DeviceService::script(std::string method, std::string path, Reply reply, std::size_t times) {
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  scripts_[{std::move(method), std::move(path)}].push_back({std::move(reply), times});
}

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
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void DeviceService::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  recorded_.notify_all();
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
  return util::add(now, offset).value_or(now);
}

std::string DeviceService::ok_envelope(const json::Json& data) const {
  return testing::ok_envelope(data, server_now());
}

Reply DeviceService::ok_reply(const json::Json& data, int status) const {
  return Reply{.status = status, .body = ok_envelope(data)};
}

Reply DeviceService::answer(Request& request) {
  std::shared_ptr<const Route> best;
  std::map<std::string, std::string> best_params;
  {
    std::lock_guard lock(mutex_);
    auto queue = scripts_.find({request.method, request.path});
    if (queue != scripts_.end() && !queue->second.empty()) {
      auto& entry = queue->second.front();
      Reply reply = entry.reply;
      if (entry.remaining && --*entry.remaining == 0) {
        queue->second.pop_front();
        if (queue->second.empty()) scripts_.erase(queue);
      }
      return reply;
    }

    auto segments = split_path(request.path);
    for (const auto& route : routes_) {
      if (route->method != request.method || route->segments.size() != segments.size()) continue;
      if (best && best->captures <= route->captures) continue;
      std::map<std::string, std::string> params;
      bool match = true;
      for (std::size_t i = 0; match && i < segments.size(); ++i) {
        const auto& want = route->segments[i];
        if (!is_capture(want)) {
          match = want == segments[i];
        } else if (auto decoded = util::percent_decode(segments[i]); decoded && !segments[i].empty()) {
          params[want.substr(1, want.size() - 2)] = std::move(*decoded);
        } else {
          match = false;
        }
      }
      if (match) {
        best = route;
        best_params = std::move(params);
      }
    }
  }
  if (!best) return error_reply(404, "NOT_FOUND", "No such route");
  request.params = std::move(best_params);
  try {
    return best->handler(request);
  } catch (const std::exception& e) {
    return error_reply(500, "INTERNAL", std::string("Handler failed: ") + e.what());
  } catch (...) {
    return error_reply(500, "INTERNAL", "Handler failed");
  }
}

}  // namespace lindevar::testing
