#include "shell/page_host/page_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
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
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime/clock.hpp"
#include "shell/page_host/transport_script.hpp"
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

// A request's headers as the test sends them: "$H" is the host's own Host, "$O" its Origin;
// nullopt leaves the header out.
struct Headers {
  std::optional<std::string> host = "$H";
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

  // A fresh launch token, read from the launch URL's fragment.
  std::string launch_token() {
    auto url = host_->new_launch_url();
    EXPECT_TRUE(url) << url.error();
    const std::string prefix = "http://" + host_header() + "/#launch=";
    EXPECT_EQ(url->rfind(prefix, 0), 0u) << *url;
    return url->substr(prefix.size());
  }

  std::string fill(const std::optional<std::string>& value) {
    if (!value) return {};
    if (*value == "$H") return host_header();
    if (*value == "$O") return "http://" + host_header();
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
    if (headers.origin) request.set(http::field::origin, fill(headers.origin));
    request.prepare_payload();
    http::write(socket, request);
    return read_answer(socket, method == http::verb::head, closed);
  }

  // The bytes as they stand, for requests no client library would write.
  Response raw_request(const std::string& bytes, bool* closed = nullptr) {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(bytes));
    return read_answer(socket, false, closed);
  }

  static Response read_answer(tcp::socket& socket, bool head, bool* closed) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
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

  // A bridge WebSocket that has shown no credential yet; on refusal, nullptr and the host's answer
  // in `refusal`.
  std::unique_ptr<Tab> open_socket(const Headers& headers = {}, std::string target = std::string(kBridgeSocketPath),
                                   Response* refusal = nullptr, std::optional<int> receive_buffer = std::nullopt) {
    auto tab = std::make_unique<Tab>(connect(receive_buffer));
    const std::string host = fill(headers.host), origin = fill(headers.origin);
    tab->set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      if (headers.host) request.set(http::field::host, host);
      else request.erase(http::field::host);
      if (headers.origin) request.set(http::field::origin, origin);
    }));
    Response answer;
    boost::system::error_code ec;
    tab->handshake(answer, host, target, ec);
    if (refusal) *refusal = answer;
    if (ec) return nullptr;
    return tab;
  }

  // A tab as a launch opens it: its first message trades a fresh launch token for the tab's
  // secret, which lands in `secret`.
  std::unique_ptr<Tab> open_tab(std::string* secret = nullptr, std::optional<int> receive_buffer = std::nullopt) {
    auto tab = open_socket({}, std::string(kBridgeSocketPath), nullptr, receive_buffer);
    if (!tab) return nullptr;
    send(*tab, Json{{"kind", "launch"}, {"token", launch_token()}});
    const Json session = read(*tab);
    EXPECT_EQ(session.value("kind", Json()), "session") << session;
    const std::string given = session.value("secret", std::string());
    EXPECT_TRUE(std::regex_match(given, std::regex("[0-9a-f]{64}"))) << session;
    if (secret) *secret = given;
    return tab;
  }

  // A tab of a reload: it presents a secret it was given, which the host accepts.
  std::unique_ptr<Tab> resume_tab(const std::string& secret) {
    auto tab = open_socket();
    if (!tab) return nullptr;
    send(*tab, Json{{"kind", "resume"}, {"secret", secret}});
    EXPECT_EQ(read(*tab), Json({{"kind", "session"}}));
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

  // How many messages the tab still reads before its connection ends.
  static int read_until_closed(Tab& tab) {
    int received = 0;
    boost::system::error_code ec;
    for (beast::flat_buffer buffer; !ec; buffer.clear()) {
      tab.read(buffer, ec);
      if (!ec) ++received;
    }
    return received;
  }

  static void send(Tab& tab, const Json& message) { tab.write(asio::buffer(message.dump())); }

  // The upgrade to the bridge as a browser writes it, for clients that speak the protocol by hand.
  std::string raw_upgrade() const {
    return "GET " + std::string(kBridgeSocketPath) + " HTTP/1.1\r\nHost: " + host_header() +
           "\r\nOrigin: http://" + host_header() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  }
  // A client's text frame of `text` (under 126 bytes), masked with a zero key.
  static std::string raw_text_frame(const std::string& text) {
    return std::string("\x81") + char(0x80 | text.size()) + std::string(4, '\0') + text;
  }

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
  const std::string host = host_header();
  struct Case {
    const char* name;
    Headers headers;
    std::string raw;  // written as it stands, over HTTP only, in place of `headers`
    bool upgrade_only = false;
  };
  const std::vector<Case> cases = {
      {"wrong Host", {.host = "localhost:" + std::to_string(host_->port())}},
      {"Host with another port", {.host = "127.0.0.1:1"}},
      {"missing Host", {.host = std::nullopt}},
      {"foreign Origin", {.origin = "http://127.0.0.1:1"}, "", true},
      {"missing Origin", {.origin = std::nullopt}, "", true},
      {"two Host headers", {}, "GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.example\r\n\r\n"},
      {"absolute-form target of another authority", {},
       "GET http://evil.example/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
  };
  for (const bool upgrade : {false, true}) {
    for (const Case& c : cases) {
      if ((c.upgrade_only && !upgrade) || (!c.raw.empty() && upgrade)) continue;
      SCOPED_TRACE(std::string(c.name) + (upgrade ? " (upgrade)" : " (HTTP)"));
      Response answer;
      bool closed = false;
      if (upgrade) {
        EXPECT_EQ(open_socket(c.headers, std::string(kBridgeSocketPath), &answer), nullptr);
      } else {
        answer = c.raw.empty() ? request(http::verb::get, "/", c.headers, &closed) : raw_request(c.raw, &closed);
        EXPECT_TRUE(closed);
      }
      EXPECT_EQ(answer.result(), http::status::forbidden);
      EXPECT_TRUE(answer.body().empty());
      EXPECT_FALSE(answer.keep_alive());
    }
  }
  // The same requests with everything in place get through; no cookie is asked for or set.
  const Response page = request(http::verb::get, "/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page.count(http::field::set_cookie), 0u);
  EXPECT_EQ(raw_request("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n").result(),
            http::status::ok);
  EXPECT_NE(open_tab(), nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, ABridgeRunsNothingUntilItsFirstMessageShowsALaunchTokenOrTabSecret) {
  start();
  std::string secret;
  ASSERT_NE(open_tab(&secret), nullptr);
  struct Case {
    const char* name;
    // Makes the first message: a launch token or a secret, as the case wants it.
    std::function<std::string()> first;
    bool binary = false;
  };
  const auto launch = [](std::string token) { return Json{{"kind", "launch"}, {"token", token}}.dump(); };
  const auto resume = [](std::string given) { return Json{{"kind", "resume"}, {"secret", given}}.dump(); };
  const std::vector<Case> cases = {
      {"a call before any credential", [] { return invoke(1, "state").dump(); }},
      {"a wrong launch token", [&] { return launch(std::string(64, '0')); }},
      {"a used launch token",
       [&] {
         const auto token = launch_token();
         auto first = open_socket();
         send(*first, Json{{"kind", "launch"}, {"token", token}});
         EXPECT_EQ(read(*first).value("kind", Json()), "session");
         // The tab that traded it has used its connection, so the trade is final.
         listen(*first, "x", 1);
         return launch(token);
       }},
      {"a launch token after 60 s",
       [&] {
         const auto token = launch_token();
         clock_.advance(std::chrono::seconds(60));
         return launch(token);
       }},
      {"a wrong secret", [&] { return resume(std::string(64, '0')); }},
      {"the secret offered as a launch token", [&] { return launch(secret); }},
      {"a launch token offered as a secret", [&] { return resume(launch_token()); }},
      {"the secret under another kind",
       [&] { return Json{{"kind", "session"}, {"secret", secret}}.dump(); }},
      {"not JSON", [] { return std::string("launch"); }},
      {"the right secret in a binary frame", [&] { return resume(secret); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = open_socket();
    ASSERT_NE(tab, nullptr);
    const std::string first = c.first();
    tab->binary(c.binary);
    tab->write(asio::buffer(first));
    tab->text(true);
    // A call right behind the credential is not run either.
    boost::system::error_code ec;
    tab->write(asio::buffer(invoke(2, "state").dump()), ec);
    beast::flat_buffer buffer;
    tab->read(buffer, ec);
    // The host ends the connection right after its close frame, so the call written behind the
    // credential may reset it before this client has read that frame.
    EXPECT_TRUE(ec == websocket::error::closed || ec == asio::error::connection_reset ||
                ec == asio::error::not_connected || ec == asio::error::broken_pipe)
        << ec.message();
    if (ec == websocket::error::closed) {
      EXPECT_EQ(tab->reason().code, websocket::close_code::policy_error);
    }
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, AReloadPresentsTheTabSecretAndTwoLaunchesGiveTwoWorkingTabs) {
  start();
  std::string first_secret, second_secret;
  auto first = open_tab(&first_secret);
  auto second = open_tab(&second_secret);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first_secret, second_secret);
  send(*first, invoke(1, "state"));
  send(*second, invoke(2, "state"));
  EXPECT_EQ(read(*first).value("id", Json()), 1);
  EXPECT_EQ(read(*second).value("id", Json()), 2);

  // The host cuts the first tab off, as a browser's frozen tab is; it comes back with its secret.
  host_->cut_tabs();
  EXPECT_TRUE(closed_by_host(*first));
  EXPECT_TRUE(closed_by_host(*second));
  second = resume_tab(second_secret);
  ASSERT_NE(second, nullptr);
  send(*second, invoke(9, "state"));
  EXPECT_EQ(read(*second).value("id", Json()), 9);

  // The first tab reloads: a new connection with the same secret, twice.
  for (int reload = 0; reload < 2; ++reload) {
    SCOPED_TRACE(reload);
    auto again = resume_tab(first_secret);
    ASSERT_NE(again, nullptr);
    send(*again, invoke(3 + reload, "state"));
    EXPECT_EQ(read(*again), Json({{"kind", "answer"}, {"id", 3 + reload}, {"ok", true}, {"value", kState}}));
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"state", "state", "state", "state", "state"}));
}

TEST_F(PageHostTest, ARefusedBridgeGetsItsCloseFrameAndIsEndedWithoutWaitingForTheAnswer) {
  start();
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer(raw_upgrade()));
  asio::streambuf upgraded;
  asio::read_until(socket, upgraded, "\r\n\r\n");
  ASSERT_EQ(beast::buffers_to_string(upgraded.data()).rfind("HTTP/1.1 101 ", 0), 0u);
  const auto sent = std::chrono::steady_clock::now();
  asio::write(socket, asio::buffer(raw_text_frame(R"({"kind":"resume","secret":"0"})")));
  // Read to the end without ever answering the close frame: the host does not wait for that.
  std::string received;
  boost::system::error_code ec;
  for (char byte; !ec;)
    if (socket.read_some(asio::buffer(&byte, 1), ec) == 1) received += byte;
  EXPECT_EQ(received, std::string("\x88\x02\x03\xf0"));
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, ThePageComesWithItsPolicyAndTransportToAnyRequestForThisHost) {
  start();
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
    const Response answer = request(c.method, c.target);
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

  const Response transport = request(http::verb::get, std::string(kTransportScriptPath));
  EXPECT_EQ(transport.result(), http::status::ok);
  EXPECT_EQ(transport[http::field::content_type].substr(0, 15), "text/javascript");
  // The page's own script, which connects where the host listens.
  EXPECT_EQ(transport.body(), transport_script());
  for (std::string_view part : {std::string_view("__LINDEVAR_TRANSPORT__"), kBridgeSocketPath})
    EXPECT_NE(transport.body().find(part), std::string::npos) << part;

  Response refusal;
  EXPECT_EQ(open_socket({}, "/elsewhere", &refusal), nullptr);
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
  start(setup({.head = 200ms, .max_message_bytes = 1024, .max_pending_bytes = 1024 * 1024}));

  // A connection that never sends a request, one that never finishes its head, and a bridge that
  // never shows its credential are closed.
  const auto ends_by_itself = [&](tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  tcp::socket quiet = connect();
  EXPECT_TRUE(ends_by_itself(quiet));
  tcp::socket halfway = connect();
  asio::write(halfway, asio::buffer("GET / HTTP/1.1\r\nHost: " + host_header() + "\r\n"));
  EXPECT_TRUE(ends_by_itself(halfway));
  auto silent = open_socket();
  ASSERT_NE(silent, nullptr);
  EXPECT_TRUE(closed_by_host(*silent));

  // A first message larger than any credential ends the bridge, whatever it says.
  auto long_first = open_socket();
  ASSERT_NE(long_first, nullptr);
  long_first->write(asio::buffer(Json{{"kind", "launch"}, {"token", launch_token() + std::string(1024, ' ')}}.dump()));
  EXPECT_TRUE(closed_by_host(*long_first));

  // A message over the cap ends the tab.
  auto chatty = open_tab();
  ASSERT_NE(chatty, nullptr);
  chatty->write(asio::buffer(invoke(1, "state", {{"pad", std::string(2048, 'x')}}).dump()));
  EXPECT_TRUE(closed_by_host(*chatty));

  // A tab that does not read loses its connection instead of queueing every event.
  auto slow = open_tab(nullptr, 4096);
  ASSERT_NE(slow, nullptr);
  listen(*slow, "x", 1);
  // Far more than the limit and the sockets' buffers hold together.
  constexpr int kEvents = 2000;
  const Json payload(std::string(16 * 1024, 'p'));
  for (int i = 0; i < kEvents; ++i) host_->emit("x", payload);
  main_.flush();  // every event is queued for the tab before it reads any
  // How many got out before the cut depends on the scheduler (none, under Wine at times); that it
  // came at all is the point.
  EXPECT_LT(read_until_closed(*slow), kEvents);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, TabsThatDoNotReadAreCutOffWithinOneBudgetWhileOneThatReadsKeepsItsEvents) {
  start(setup({.max_pending_bytes = 1024 * 1024}));
  auto reader = open_tab();
  ASSERT_NE(reader, nullptr);
  listen(*reader, "x", 1);
  std::vector<std::unique_ptr<Tab>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(open_tab(nullptr, 4096));
    ASSERT_NE(idle.back(), nullptr);
    listen(*idle.back(), "x", 1);
  }

  // Far more than the budget and the sockets' buffers hold, in batches the reader keeps up with.
  constexpr int kEvents = 2000, kBatch = 8;
  const Json payload(std::string(16 * 1024, 'p'));
  std::atomic<int> received{0};
  std::atomic<bool> reading_ended{false};
  std::thread reading([&] {
    boost::system::error_code ec;
    for (beast::flat_buffer buffer; received < kEvents; buffer.clear()) {
      reader->read(buffer, ec);
      if (ec) break;
      ++received;
    }
    reading_ended = true;
  });
  for (int sent = 0; sent < kEvents && !reading_ended; sent += kBatch) {
    for (int i = 0; i < kBatch; ++i) host_->emit("x", payload);
    main_.flush();
    while (received < sent + kBatch && !reading_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reading.join();
  EXPECT_EQ(received, kEvents) << "the tab that reads was cut off";

  for (auto& tab : idle) EXPECT_LT(read_until_closed(*tab), kEvents);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, ConnectionsThatNeverFinishTheirHeadsDoNotLockTheUserOut) {
  start();
  // 200 connections that begin a request and never end it, each opened again once the host has
  // closed it, on a thread of their own.
  asio::io_context flood_io;
  const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), host_->port()};
  const std::string partial = "GET / HTTP/1.1\r\nHost: " + host_header() + "\r\n";
  std::atomic<int> closed_by_host{0};
  std::function<void()> open_one = [&] {
    auto socket = std::make_shared<tcp::socket>(flood_io);
    socket->async_connect(endpoint, [&, socket](boost::system::error_code ec) {
      if (ec) return open_one();
      asio::async_write(*socket, asio::buffer(partial), [&, socket](boost::system::error_code, std::size_t) {
        auto byte = std::make_shared<char>();
        socket->async_read_some(asio::buffer(byte.get(), 1),
                                [&, socket, byte](boost::system::error_code, std::size_t) {
                                  ++closed_by_host;
                                  open_one();
                                });
      });
    });
  };
  for (int i = 0; i < 200; ++i) open_one();
  std::thread flooding([&] { flood_io.run(); });
  struct Stop {
    asio::io_context& io;
    std::thread& thread;
    ~Stop() {
      io.stop();
      thread.join();
    }
  } stop{flood_io, flooding};

  // The flood has filled every slot and goes on; the user's requests are answered meanwhile.
  while (closed_by_host < 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(request(http::verb::get, "/").result(), http::status::ok);
  }
  EXPECT_TRUE(calls().empty());
}

// Local programs that keep the host's connections busy, each kind in its own way, every connection
// opened again as soon as the host has ended it; on a thread of their own.
class BusyFlood {
 public:
  enum class Kind {
    unanswered_close,  // sends a first message that is no credential, and never answers the close
    slow_pipeline,     // asks for the transport script many times over and reads the answers slowly
  };

  BusyFlood(tcp::endpoint endpoint, std::string host, std::string upgrade)
      : endpoint_(endpoint), host_(std::move(host)), upgrade_(std::move(upgrade)) {}
  ~BusyFlood() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(const std::vector<std::pair<Kind, int>>& kinds) {
    for (const auto& [kind, count] : kinds)
      for (int i = 0; i < count; ++i) asio::post(io_, [this, kind] { open(kind); });
    thread_ = std::thread([this] { io_.run(); });
  }
  int opened() const { return opened_; }

 private:
  struct Peer {
    explicit Peer(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    asio::streambuf head;
    std::string out;
    char byte = 0;
  };
  using PeerPtr = std::shared_ptr<Peer>;

  void open(Kind kind) {
    auto peer = std::make_shared<Peer>(io_);
    peer->socket.open(tcp::v4());
    if (kind == Kind::slow_pipeline) peer->socket.set_option(asio::socket_base::receive_buffer_size(4096));
    peer->socket.async_connect(endpoint_, [this, kind, peer](boost::system::error_code ec) {
      if (ec) return reopen(kind, peer);
      ++opened_;
      switch (kind) {
        case Kind::unanswered_close:
          return write(kind, peer, upgrade_, [this, kind, peer] {
            after_upgrade(kind, peer, [this, kind, peer] {
              write(kind, peer, "\x81\x84" + std::string(4, '\0') + "nope", [this, kind, peer] { until_end(kind, peer); });
            });
          });
        case Kind::slow_pipeline: {
          std::string requests;
          for (int i = 0; i < 256; ++i)
            requests += "GET " + std::string(kTransportScriptPath) + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
          return write(kind, peer, std::move(requests), [this, kind, peer] { read_slowly(kind, peer); });
        }
      }
    });
  }

  // Once the host has ended a connection, another comes soon after: a program that keeps at it,
  // without spinning the test machine's processors.
  void reopen(Kind kind, const PeerPtr& peer) {
    peer->timer.expires_after(std::chrono::milliseconds(10));
    peer->timer.async_wait([this, kind, peer](boost::system::error_code) { open(kind); });
  }

  void write(Kind kind, const PeerPtr& peer, std::string bytes, std::function<void()> then) {
    peer->out = std::move(bytes);
    asio::async_write(peer->socket, asio::buffer(peer->out),
                      [this, kind, peer, then = std::move(then)](boost::system::error_code ec, std::size_t) {
                        if (ec) return reopen(kind, peer);
                        then();
                      });
  }
  void after_upgrade(Kind kind, const PeerPtr& peer, std::function<void()> then) {
    asio::async_read_until(peer->socket, peer->head, "\r\n\r\n",
                           [this, kind, peer, then = std::move(then)](boost::system::error_code ec, std::size_t) {
                             if (ec) return reopen(kind, peer);
                             then();
                           });
  }
  // Reads whatever the host sends until it ends the connection, then opens another.
  void until_end(Kind kind, const PeerPtr& peer) {
    peer->socket.async_read_some(asio::buffer(&peer->byte, 1), [this, kind, peer](boost::system::error_code ec, std::size_t) {
      if (ec) return reopen(kind, peer);
      until_end(kind, peer);
    });
  }
  // A byte every 100 ms.
  void read_slowly(Kind kind, const PeerPtr& peer) {
    peer->socket.async_read_some(asio::buffer(&peer->byte, 1), [this, kind, peer](boost::system::error_code ec, std::size_t) {
      if (ec) return reopen(kind, peer);
      peer->timer.expires_after(std::chrono::milliseconds(100));
      peer->timer.async_wait([this, kind, peer](boost::system::error_code) { read_slowly(kind, peer); });
    });
  }

  const tcp::endpoint endpoint_;
  const std::string host_;
  const std::string upgrade_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::atomic<int> opened_{0};
  std::thread thread_;
};

TEST_F(PageHostTest, ConnectionsBusyInAnyWayDoNotCrowdOutTheUser) {
  // The host gives up on no busy connection by itself while the test runs: only making room lets
  // the user in.
  start(setup({.head = std::chrono::seconds(30)}));
  using Kind = BusyFlood::Kind;
  // Connections that are not waiting for anything of theirs but are busy for seconds on end, more
  // of them than the host has slots.
  const std::vector<std::pair<Kind, int>> kinds = {{Kind::unanswered_close, 40}, {Kind::slow_pipeline, 140}};
  int total = 0;
  for (const auto& [kind, count] : kinds) total += count;
  BusyFlood flood({asio::ip::address_v4::loopback(), host_->port()}, host_header(), raw_upgrade());
  flood.start(kinds);

  // More of them than the host has slots, and they go on; the user's requests are answered meanwhile,
  // and a launch gets its tab, which keeps working while the flood goes on.
  while (flood.opened() < total) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(request(http::verb::get, "/").result(), http::status::ok);
  }
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  send(*tab, invoke(1, "state"));
  EXPECT_EQ(read(*tab).value("id", Json()), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"state"}));
}

TEST_F(PageHostTest, ALaunchCutBeforeTheTabHasSentAnythingMayTradeItsTokenOnceMore) {
  start();
  const std::string token = launch_token();
  const Json launch{{"kind", "launch"}, {"token", token}};
  // The session answer arrives, and the connection is cut before the tab can use it.
  std::string first_secret;
  {
    auto tab = open_socket();
    ASSERT_NE(tab, nullptr);
    send(*tab, launch);
    first_secret = read(*tab).value("secret", std::string());
    boost::system::error_code ignored;
    tab->next_layer().close(ignored);
  }
  // The tab, still holding its token, tries again: it gets in (once the host has seen the cut).
  const auto again = [&]() -> std::pair<std::unique_ptr<Tab>, Json> {
    auto tab = open_socket();
    if (!tab) return {};
    send(*tab, launch);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    tab->read(buffer, ec);
    if (ec) return {};
    return {std::move(tab), Json::parse(beast::buffers_to_string(buffer.data()))};
  };
  std::unique_ptr<Tab> second;
  Json session;
  for (int attempt = 0; attempt < 100 && !second; ++attempt) {
    std::tie(second, session) = again();
    if (!second) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(second, nullptr) << "the token was not traded again";
  const std::string second_secret = session.value("secret", std::string());
  EXPECT_EQ(second_secret.size(), 64u);
  EXPECT_NE(second_secret, first_secret);

  // This tab uses its connection: the trade is final, and the token is spent for good.
  send(*second, invoke(1, "state"));
  EXPECT_EQ(read(*second).value("id", Json()), 1);
  second->close(websocket::close_code::going_away);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(again().first, nullptr);
  // Either secret gets back in.
  for (const auto& secret : {first_secret, second_secret}) EXPECT_NE(resume_tab(secret), nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"state"}));
}

}  // namespace
}  // namespace lindevar::shell
