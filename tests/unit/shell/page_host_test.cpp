#include "shell/page_host/page_host.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime/clock.hpp"
#include "unit/assets/support.hpp"
#include "unit/shell/bridge_support.hpp"

namespace lindevar::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

constexpr std::string_view kPolicy = "default-src 'self'";
const std::string kIndex =
    R"(<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/app.js"></script></head>)"
    "<body></body></html>";
const std::string kTag = R"(<script src="/.lindevar/transport.js"></script>)";
const Json kState = Json::parse(R"({"phase":"idle"})");

// The shell's main thread: runs posted work in order, one item at a time.
class MainThread {
 public:
  MainThread() : thread_([this] { run(); }) {}
  ~MainThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      queue_.push_back(std::move(work));
    }
    wake_.notify_all();
  }
  // Returns once everything posted before has run.
  void flush() {
    std::promise<void> ran;
    post([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  std::thread thread_;
};

// A request's headers as the test sends them: "$H" is the host's own Host, "$O" its Origin, "$C"
// a live session cookie; nullopt leaves the header out.
struct Headers {
  std::optional<std::string> host = "$H";
  std::optional<std::string> cookie = "$C";
  std::optional<std::string> origin = "$O";
};

class PageHostTest : public ::testing::Test {
 protected:
  PageHostTest() {
    site_.add("/index.html", kIndex);
    site_.add("/app.js", "console.log(1)");
    site_.table.global_hashes = {{HashKind::script, "'sha256-GLOBAL'"}};
    auto access = real_access();
    EXPECT_TRUE(access) << access.error();
    if (access) access_ = *access;
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
    // The client's reads block: a host that keeps a connection it should end fails the test
    // instead of hanging it.
    watchdog_ = std::thread([this] {
      std::unique_lock lock(watchdog_mutex_);
      if (watchdog_wake_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; })) return;
      std::fprintf(stderr, "the test is stuck: a connection the host should have ended is still open\n");
      std::abort();
    });
  }

  ~PageHostTest() override {
    {
      std::lock_guard lock(watchdog_mutex_);
      finished_ = true;
    }
    watchdog_wake_.notify_all();
    watchdog_.join();
    if (host_) host_->stop(std::chrono::seconds(5));
    host_.reset();
    main_.flush();
    guard_.reset();
    for (auto& thread : io_threads_) thread.join();
  }

  PageHostSetup setup(PageHostLimits limits = {}) {
    PageHostSetup setup;
    setup.assets = site_.table;
    setup.content_security_policy = std::string(kPolicy);
    setup.access = access_;
    setup.dispatch = [this](const AppHandlePtr&, Invocation invocation) { return dispatch(std::move(invocation)); };
    setup.app = [this] {
      std::lock_guard lock(mutex_);
      ++app_asked_;
      changed_.notify_all();
      return app_;
    };
    setup.post_to_main = [this](std::function<void()> work) { main_.post(std::move(work)); };
    setup.clock = &clock_;
    setup.limits = limits;
    return setup;
  }

  void start(PageHostSetup given) {
    auto host = PageHost::start(io_.get_executor(), std::move(given));
    ASSERT_TRUE(host) << host.error();
    host_ = *host;
  }
  void start() { start(setup()); }

  // Records every call and where it ran; "state" answers, "later" keeps its responder.
  bool dispatch(Invocation invocation) {
    std::lock_guard lock(mutex_);
    calls_.push_back(invocation.command);
    changed_.notify_all();
    if (std::this_thread::get_id() != main_.id()) off_main_ = true;
    if (invocation.command == "state") invocation.responder->resolve(kState);
    else if (invocation.command == "later") held_.push_back(invocation.responder);
    else return false;
    return true;
  }
  std::vector<std::string> calls() {
    main_.flush();
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(off_main_) << "a command ran off the main thread";
    return calls_;
  }

  std::string host_header() const { return "127.0.0.1:" + std::to_string(host_->port()); }

  std::string launch_target() {
    auto url = host_->new_launch_url();
    EXPECT_TRUE(url) << url.error();
    const std::string prefix = "http://" + host_header();
    EXPECT_EQ(url->rfind(prefix + "/?launch=", 0), 0u) << *url;
    return url->substr(prefix.size());
  }

  // The value of a fresh session's cookie, as a Cookie header.
  std::string session() {
    const Response redirect = request(http::verb::get, launch_target(), Headers{.cookie = std::nullopt});
    EXPECT_EQ(redirect.result(), http::status::see_other);
    const std::string cookie(redirect[http::field::set_cookie]);
    return cookie.substr(0, cookie.find(';'));
  }

  std::string fill(const std::optional<std::string>& value) {
    if (!value) return {};
    if (*value == "$H") return host_header();
    if (*value == "$O") return "http://" + host_header();
    if (*value == "$C") return session();
    return *value;
  }

  // `receive_buffer`: a small one makes a slow reader of the client.
  tcp::socket connect(std::optional<int> receive_buffer = std::nullopt) {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    socket.connect({asio::ip::address_v4::loopback(), host_->port()});
    return socket;
  }

  Response request(http::verb method, const std::string& target, const Headers& headers = {},
                   bool* closed = nullptr) {
    tcp::socket socket = connect();
    http::request<http::string_body> request{method, target, 11};
    if (headers.host) request.set(http::field::host, fill(headers.host));
    if (headers.cookie) request.set(http::field::cookie, fill(headers.cookie));
    if (headers.origin) request.set(http::field::origin, fill(headers.origin));
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(method == http::verb::head);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (closed) {
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ec);
      *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    return parser.release();
  }

  using Tab = websocket::stream<tcp::socket>;

  // A tab's WebSocket; on refusal, nullptr and the host's answer in `refusal`.
  std::unique_ptr<Tab> open_tab(const Headers& headers = {}, std::string target = std::string(kBridgeSocketPath),
                                Response* refusal = nullptr, std::optional<int> receive_buffer = std::nullopt) {
    auto tab = std::make_unique<Tab>(connect(receive_buffer));
    const std::string host = fill(headers.host), cookie = fill(headers.cookie), origin = fill(headers.origin);
    tab->set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      if (headers.host) request.set(http::field::host, host);
      else request.erase(http::field::host);
      if (headers.cookie) request.set(http::field::cookie, cookie);
      if (headers.origin) request.set(http::field::origin, origin);
    }));
    Response answer;
    boost::system::error_code ec;
    tab->handshake(answer, host, target, ec);
    if (refusal) *refusal = answer;
    if (ec) return nullptr;
    return tab;
  }

  static Json read(Tab& tab) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    tab.read(buffer, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) return nullptr;
    EXPECT_TRUE(tab.got_text());
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  // True when the next read finds the connection ended, however abruptly.
  static bool closed_by_host(Tab& tab) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    tab.read(buffer, ec);
    return bool(ec);
  }

  static void send(Tab& tab, const Json& message) { tab.write(asio::buffer(message.dump())); }

  static Json invoke(int id, const std::string& cmd, Json args = Json::object()) {
    return {{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  }

  // Subscribes the tab to `event` under `handler`; the subscription's id.
  static Json listen(Tab& tab, const std::string& event, int handler) {
    send(tab, invoke(50, "plugin:event|listen", {{"event", event}, {"handler", handler}}));
    const Json answer = read(tab);
    EXPECT_EQ(answer.value("ok", Json()), true) << answer;
    return answer.value("value", Json());
  }

  // What the embedded view's bridge answers to `message`, with the same access lists.
  Json embedded_answer(const Json& message) {
    std::optional<Json> answer;
    PageBridge bridge(access_, "main", nullptr, [&](Json m) { answer = std::move(m); });
    bridge.on_message(std::make_shared<FakeApp>(), message.dump(), /*local=*/true);
    return answer.value_or(Json());
  }

  testing::FakeTable site_;
  std::shared_ptr<const AccessChecker> access_;
  runtime::ManualClock clock_;
  asio::io_context io_;
  asio::io_context client_io_;
  MainThread main_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
  std::mutex mutex_;
  AppHandlePtr app_ = std::make_shared<FakeApp>();
  int app_asked_ = 0;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<Responder>> held_;
  bool off_main_ = false;
  std::shared_ptr<PageHost> host_;
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_wake_;
  bool finished_ = false;
  std::thread watchdog_;
};

TEST_F(PageHostTest, GateRefusesOverHttpAndOverTheUpgrade) {
  start();
  struct Case {
    const char* name;
    Headers headers;
    std::string target;  // empty: "/" over HTTP, the bridge over the upgrade; "$T": a launch URL
    bool spend_token = false;
    std::chrono::seconds age{0};
    bool upgrade_only = false;
    // A launch is a browser's plain GET; an upgrade to a launch URL is refused whatever its token.
    bool http_only = false;
  };
  const std::string zeros(64, '0');
  const std::vector<Case> cases = {
      {"no cookie", {.cookie = std::nullopt}},
      {"wrong cookie", {.cookie = "lindevar_session=" + zeros}},
      {"wrong Host", {.host = "localhost:" + std::to_string(host_->port())}},
      {"missing Host", {.host = std::nullopt}},
      {"foreign Origin", {.origin = "http://127.0.0.1:1"}, "", false, {}, true},
      {"missing Origin", {.origin = std::nullopt}, "", false, {}, true},
      {"launch token used twice", {.cookie = std::nullopt}, "$T", true, {}, false, true},
      {"launch token after 60 s", {.cookie = std::nullopt}, "$T", false, std::chrono::seconds(60), false, true},
  };
  for (const bool upgrade : {false, true}) {
    for (const Case& c : cases) {
      if ((c.upgrade_only && !upgrade) || (c.http_only && upgrade)) continue;
      SCOPED_TRACE(std::string(c.name) + (upgrade ? " (upgrade)" : " (HTTP)"));
      std::string target = c.target.empty() ? (upgrade ? std::string(kBridgeSocketPath) : "/") : c.target;
      if (target == "$T") {
        target = launch_target();
        if (c.spend_token) {
          EXPECT_EQ(request(http::verb::get, target).result(), http::status::see_other);
        }
        clock_.advance(c.age);
      }
      Response answer;
      bool closed = false;
      if (upgrade) {
        EXPECT_EQ(open_tab(c.headers, target, &answer), nullptr);
      } else {
        answer = request(http::verb::get, target, c.headers, &closed);
        EXPECT_TRUE(closed);
      }
      EXPECT_EQ(answer.result(), http::status::forbidden);
      EXPECT_TRUE(answer.body().empty());
      EXPECT_FALSE(answer.keep_alive());
    }
  }
  // The same requests with everything in place get through.
  EXPECT_EQ(request(http::verb::get, "/").result(), http::status::ok);
  EXPECT_NE(open_tab(), nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, LaunchSetsTheSessionAndThePageComesWithItsPolicyAndTransport) {
  start();
  const Response redirect = request(http::verb::get, launch_target(), Headers{.cookie = std::nullopt});
  EXPECT_EQ(redirect.result(), http::status::see_other);
  EXPECT_EQ(redirect[http::field::location], "/");
  const std::string set_cookie(redirect[http::field::set_cookie]);
  EXPECT_TRUE(std::regex_match(set_cookie, std::regex("lindevar_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/")))
      << set_cookie;
  const Headers session{.cookie = set_cookie.substr(0, set_cookie.find(';'))};

  const auto page = serve_asset(site_.table, kPolicy, "/");
  ASSERT_TRUE(page && page->content_security_policy);
  const auto script = serve_asset(site_.table, kPolicy, "/app.js");
  ASSERT_TRUE(script);
  const std::string with_tag = R"(<!doctype html><html><head>)" + kTag + kIndex.substr(kIndex.find("<meta"));
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string type;
    std::string body;
    std::optional<std::string> policy;
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/", http::status::ok, page->mime_type, with_tag, page->content_security_policy},
      {http::verb::get, "/devices/42?x=1", http::status::ok, page->mime_type, with_tag,
       page->content_security_policy},
      {http::verb::get, "/app.js", http::status::ok, script->mime_type, "console.log(1)", std::nullopt},
      {http::verb::head, "/", http::status::ok, page->mime_type, "", page->content_security_policy},
      {http::verb::post, "/", http::status::method_not_allowed, "", "", std::nullopt},
      {http::verb::delete_, "/.lindevar/transport.js", http::status::method_not_allowed, "", "", std::nullopt},
      {http::verb::get, "/.lindevar/other", http::status::not_found, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    const Response answer = request(c.method, c.target, session);
    EXPECT_EQ(answer.result(), c.status);
    EXPECT_EQ(answer[http::field::cache_control], "no-store");
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(answer["X-Frame-Options"], "DENY");
    EXPECT_EQ(answer["Referrer-Policy"], "no-referrer");
    if (c.status != http::status::ok) continue;
    EXPECT_EQ(answer[http::field::content_type], c.type);
    EXPECT_EQ(answer.body(), c.body);
    if (c.method == http::verb::head) {
      EXPECT_EQ(answer[http::field::content_length], std::to_string(with_tag.size()));
    }
    EXPECT_EQ(answer.count("Content-Security-Policy") != 0, c.policy.has_value());
    if (c.policy) {
      EXPECT_EQ(answer["Content-Security-Policy"], *c.policy);
    }
  }

  const Response transport = request(http::verb::get, std::string(kTransportScriptPath), session);
  EXPECT_EQ(transport.result(), http::status::ok);
  EXPECT_EQ(transport[http::field::content_type].substr(0, 15), "text/javascript");
  for (const char* part : {"__LINDEVAR_TRANSPORT__", "Object.freeze", "/.lindevar/bridge", "setReceiver",
                           "the program is not reachable"})
    EXPECT_NE(transport.body().find(part), std::string::npos) << part;
  EXPECT_EQ(request(http::verb::get, "/", Headers{.cookie = std::nullopt}).result(), http::status::forbidden);

  Response refusal;
  EXPECT_EQ(open_tab(session, "/elsewhere", &refusal), nullptr);
  EXPECT_EQ(refusal.result(), http::status::not_found);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, CallsRunOnTheMainThroughTheBridgeAndAnswerOverTheSocket) {
  start();
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  send(*tab, invoke(1, "state"));
  EXPECT_EQ(read(*tab), Json({{"kind", "answer"}, {"id", 1}, {"ok", true}, {"value", kState}}));

  // Refused by the access list, as the embedded view refuses it.
  const Json refused = invoke(2, "plugin:window|close");
  const Json expected = embedded_answer(refused);
  ASSERT_EQ(expected.value("ok", Json()), false) << expected;
  send(*tab, refused);
  EXPECT_EQ(read(*tab), expected);

  // Without the program nothing runs and nothing answers.
  {
    std::unique_lock lock(mutex_);
    app_ = nullptr;
    const int asked = app_asked_;
    lock.unlock();
    send(*tab, invoke(3, "state"));
    lock.lock();
    changed_.wait(lock, [&] { return app_asked_ > asked; });
    app_ = std::make_shared<FakeApp>();
  }
  send(*tab, invoke(4, "state"));
  EXPECT_EQ(read(*tab).value("id", Json()), 4);
  EXPECT_EQ(calls(), (std::vector<std::string>{"state", "state"}));
}

TEST_F(PageHostTest, EventsReachEachTabsOwnSubscriptionsUntilItCloses) {
  start();
  auto first = open_tab();
  auto second = open_tab();
  ASSERT_TRUE(first && second);
  const Json first_id = listen(*first, "x", 7);
  const Json second_id = listen(*second, "x", 9);
  listen(*second, "y", 10);

  auto event = [](int handler, const Json& id, const Json& payload) {
    return Json{{"kind", "event"}, {"handler", handler}, {"event", {{"event", "x"}, {"id", id}, {"payload", payload}}}};
  };
  host_->emit("x", Json{{"n", 1}});
  EXPECT_EQ(read(*first), event(7, first_id, Json{{"n", 1}}));
  EXPECT_EQ(read(*second), event(9, second_id, Json{{"n", 1}}));

  first->close(websocket::close_code::normal);
  host_->emit("x", Json{{"n", 2}});
  EXPECT_EQ(read(*second), event(9, second_id, Json{{"n", 2}}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, StopClosesOpenTabsAndIsIdempotent) {
  start();
  auto first = open_tab();
  auto second = open_tab();
  ASSERT_TRUE(first && second);
  send(*first, invoke(1, "later"));
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_.empty(); });
  }

  host_->stop(std::chrono::seconds(5));
  for (auto* tab : {first.get(), second.get()}) EXPECT_TRUE(closed_by_host(*tab));
  // An answer that comes after the tab is gone goes nowhere.
  {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  host_->stop(std::chrono::seconds(1));
  tcp::socket socket(client_io_);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), host_->port()}, ec);
  EXPECT_TRUE(ec) << "still accepting";
}

TEST_F(PageHostTest, LimitsCutOffWhatWouldHoldTheHost) {
  using namespace std::chrono_literals;
  start(setup({.idle = 200ms, .max_message_bytes = 1024, .max_pending_bytes = 1024 * 1024}));

  // A connection that never sends a request is closed.
  tcp::socket quiet = connect();
  char byte;
  boost::system::error_code ec;
  quiet.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // A message over the cap ends the tab.
  auto chatty = open_tab();
  ASSERT_NE(chatty, nullptr);
  chatty->write(asio::buffer(invoke(1, "state", {{"pad", std::string(2048, 'x')}}).dump()));
  EXPECT_TRUE(closed_by_host(*chatty));

  // A tab that does not read loses its connection instead of queueing every event.
  auto slow = open_tab({}, std::string(kBridgeSocketPath), nullptr, 4096);
  ASSERT_NE(slow, nullptr);
  listen(*slow, "x", 1);
  // Far more than the limit and the sockets' buffers hold together.
  constexpr int kEvents = 2000;
  const Json payload(std::string(16 * 1024, 'p'));
  for (int i = 0; i < kEvents; ++i) host_->emit("x", payload);
  main_.flush();  // every event is queued for the tab before it reads any
  int received = 0;
  ec.clear();
  for (beast::flat_buffer buffer; !ec; buffer.clear()) {
    slow->read(buffer, ec);
    if (!ec) ++received;
  }
  // How many got out before the cut depends on the scheduler (none, under Wine at times); that it
  // came at all is the point.
  EXPECT_LT(received, kEvents);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace lindevar::shell
