#include "shell/page_host/page_host.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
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
#include "shell/page_host/page_gate.hpp"
#include "shell/page_host/page_proof.hpp"
#include "shell/page_host/transport_script.hpp"
#include "unit/assets/support.hpp"
#include "unit/shell/bridge_support.hpp"
#include "unit/shell/bridge_tab.hpp"
#include "support/io_threads.hpp"
#include "support/page_flood.hpp"
#include "support/watchdog.hpp"
#include "support/eventually.hpp"

namespace lindevar::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using lindevar::testing::PageFlood;
using testing::BridgeTab;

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
    auto ran = std::make_shared<std::promise<void>>();
    post([ran] { ran->set_value(); });
    if (ran->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::timeout)
      ADD_FAILURE() << "the main thread ran nothing for 20 s";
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
  }

  // The watchdog covers the teardown too: the host's stop, the main thread and the io threads
  // each end within a limit, and an operation that never completes is a failure, not a hang.
  ~PageHostTest() override {
    watchdog_.arm(std::chrono::seconds(20), "the test's teardown is stuck");
    if (host_) host_->stop(std::chrono::seconds(5));
    host_.reset();
    main_.flush();
    EXPECT_TRUE(io_.finish()) << "an operation of the host never completed after it stopped";
    watchdog_.disarm();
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
    auto host = PageHost::start(io_.executor(), std::move(given));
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
    // As browsers do: a small frame goes out at once.
    socket.set_option(tcp::no_delay(true));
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

  // A bridge WebSocket that has said nothing yet; on refusal, nullptr and the host's answer in
  // `refusal`.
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

  // A tab's page load on a new connection that has said hello and read the challenge.
  std::unique_ptr<BridgeTab> greeted_tab(std::optional<int> receive_buffer = std::nullopt) {
    auto socket = open_socket({}, std::string(kBridgeSocketPath), nullptr, receive_buffer);
    if (!socket) return nullptr;
    auto tab = std::make_unique<BridgeTab>();
    tab->connect(std::move(socket));
    EXPECT_TRUE(tab->hello());
    return tab;
  }

  // A tab as a launch opens it: it trades a fresh launch token for its secret and confirms it.
  std::unique_ptr<BridgeTab> open_tab(std::optional<int> receive_buffer = std::nullopt) {
    auto tab = greeted_tab(receive_buffer);
    if (!tab) return nullptr;
    const auto session = tab->launch(launch_token());
    EXPECT_TRUE(session) << tab->last_session_answer();
    if (!session) return nullptr;
    EXPECT_FALSE(session->resumed);
    EXPECT_EQ(session->received, 0u);
    EXPECT_TRUE(is_hex64(tab->secret()));
    return tab;
  }

  // The same page load on a new connection: a resume of its session. nullopt when refused.
  std::optional<BridgeTab::Session> reconnect(BridgeTab& tab) {
    auto socket = open_socket();
    if (!socket) return std::nullopt;
    tab.connect(std::move(socket));
    if (!tab.hello()) return std::nullopt;
    return tab.resume();
  }

  // A tab whose session a resume finds: a launch, cut, and resumed by the same page load (a
  // launch names no page load, so its own session is not one a resume finds).
  std::unique_ptr<BridgeTab> open_resumable_tab() {
    auto tab = open_tab();
    if (!tab) return nullptr;
    tab->socket().next_layer().close();
    const auto session = reconnect(*tab);
    EXPECT_TRUE(session) << tab->last_session_answer();
    if (!session) return nullptr;
    EXPECT_FALSE(session->resumed);
    return tab;
  }

  // A reload of a tab that holds `secret`: a new page load, so a new session.
  std::unique_ptr<BridgeTab> reload(const std::string& secret) {
    auto tab = std::make_unique<BridgeTab>();
    tab->set_secret(secret);
    const auto session = reconnect(*tab);
    EXPECT_TRUE(session) << tab->last_session_answer();
    if (!session) return nullptr;
    EXPECT_FALSE(session->resumed);
    return tab;
  }

  // Cuts every tab's connection and waits until the host has ended `tab`'s; what was on its way
  // to the tab is lost with the connection.
  void cut(BridgeTab& tab) {
    host_->cut_tabs();
    read_until_closed(tab.socket());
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

  // True when the host's next word is a close frame of 1008 and the connection ends; as the host
  // does not wait for the answer, the connection may also be reset before this client has read
  // the frame (when it had written more). Any message read first, or a plain end, is no refusal.
  static bool refused(Tab& tab) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    tab.read(buffer, ec);
    if (ec == websocket::error::closed) return tab.reason().code == websocket::close_code::policy_error;
    return ec == asio::error::connection_reset || ec == asio::error::not_connected || ec == asio::error::broken_pipe;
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

  // Runs what the user does on a thread of its own and waits for it `limit` at most: past that the
  // test fails, and the host stops, which ends whatever the user still waits for.
  void as_user_within(std::chrono::seconds limit, const std::function<void()>& user) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread thread([&] {
      try {
        user();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the user's connection failed: " << e.what();
      }
      done.set_value();
    });
    if (finished.wait_for(limit) == std::future_status::timeout) {
      ADD_FAILURE() << "the user was kept waiting for over " << limit.count() << " s";
      host_->stop(std::chrono::seconds(5));
    }
    thread.join();
  }

  // The upgrade to the bridge as a browser writes it, for clients that speak the protocol by hand.
  std::string raw_upgrade() const { return lindevar::testing::PageFlood::upgrade(host_header()); }
  static std::string raw_text_frame(const std::string& text) { return lindevar::testing::PageFlood::text_frame(text); }

  static Json invoke(int id, const std::string& cmd, Json args = Json::object()) {
    return {{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  }

  // Subscribes the tab to `event` under `handler`; the subscription's id.
  static Json listen(BridgeTab& tab, const std::string& event, int handler) {
    tab.send(invoke(50, "plugin:event|listen", {{"event", event}, {"handler", handler}}));
    const Json answer = tab.read();
    EXPECT_EQ(answer.value("ok", Json()), true) << answer;
    return answer.value("value", Json());
  }

  static Json event(int handler, const Json& id, const std::string& name, const Json& payload) {
    return Json{{"kind", "event"}, {"handler", handler}, {"event", {{"event", name}, {"id", id}, {"payload", payload}}}};
  }

  // The responders of "later" calls, once `count` of them are held; fewer when they do not come.
  std::vector<std::shared_ptr<Responder>> held(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= count; }))
      ADD_FAILURE() << "the program was handed " << held_.size() << " of " << count << " calls";
    return held_;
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
  // The client's reads block: a host that keeps a connection it should end fails the test
  // instead of hanging it.
  lindevar::testing::Watchdog watchdog_{std::chrono::seconds(60),
                              "the test is stuck: a connection the host should have ended is still open"};
  lindevar::testing::IoThreads io_{2};
  asio::io_context client_io_;
  MainThread main_;
  std::mutex mutex_;
  AppHandlePtr app_ = std::make_shared<FakeApp>();
  int app_asked_ = 0;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<Responder>> held_;
  bool off_main_ = false;
  std::shared_ptr<PageHost> host_;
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

TEST_F(PageHostTest, ABridgeRunsNothingUntilItsHandshakeProvesACredential) {
  start();
  // Another tab, whose secret is live.
  auto other = open_tab();
  ASSERT_NE(other, nullptr);
  const std::string secret = other->secret();
  const std::string pad(1100, ' ');
  const auto hex = [](char c) { return std::string(64, c); };
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const auto launch_proof = [](const std::string& proof) { return Json{{"kind", "launch"}, {"proof", proof}}; };
  // The right resume of a new page load with the secret, changed as the case says (null: left out).
  const auto resume_with = [&](BridgeTab& tab, const Json& changes) {
    Json frame = tab.resume_frame();
    frame["proof"] = tab_proof(secret, ProofMode::resume, tab.nonces());
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) frame.erase(key);
      else frame[key] = value;
    }
    return frame;
  };
  struct Case {
    const char* name;
    // Drives the handshake to the frame the case is about; a greeted tab has said hello already.
    std::function<void(BridgeTab&)> drive;
    bool accepted = false;
    bool greet = true;
  };
  const std::vector<Case> cases = {
      // The hello.
      {"a call before any hello", [](BridgeTab& tab) { tab.send_raw(invoke(1, "state")); }, false, false},
      {"a hello with a short nonce", [&](BridgeTab& tab) { tab.send_raw({{"kind", "hello"}, {"nonce", hex('a').substr(1)}}); },
       false, false},
      {"a hello with an upper-case nonce", [&](BridgeTab& tab) { tab.send_raw({{"kind", "hello"}, {"nonce", hex('A')}}); },
       false, false},
      {"a hello without a nonce", [](BridgeTab& tab) { tab.send_raw({{"kind", "hello"}}); }, false, false},
      {"not JSON", [](BridgeTab& tab) { tab.write("hello"); }, false, false},
      {"a JSON array", [&](BridgeTab& tab) { tab.write(R"(["hello"])"); }, false, false},
      {"a hello in a binary frame",
       [&](BridgeTab& tab) {
         tab.socket().binary(true);
         tab.socket().write(asio::buffer(Json{{"kind", "hello"}, {"nonce", hex('a')}}.dump()));
       },
       false, false},
      {"a hello over 1 KiB", [&](BridgeTab& tab) { tab.send_raw({{"kind", "hello"}, {"nonce", hex('a')}, {"pad", pad}}); },
       false, false},
      {"the launch token in clear, as before", [&](BridgeTab& tab) { tab.send_raw({{"kind", "launch"}, {"token", launch_token()}}); },
       false, false},
      {"the tab secret in clear, as before", [&](BridgeTab& tab) { tab.send_raw({{"kind", "resume"}, {"secret", secret}}); },
       false, false},
      // The launch.
      {"launch: right", [&](BridgeTab& tab) { EXPECT_TRUE(tab.launch(launch_token())) << tab.last_session_answer(); },
       true},
      {"launch: a wrong proof", [&](BridgeTab& tab) { tab.send_raw(launch_proof(random_hex64().value())); }},
      {"launch: the token in clear in place of a proof",
       [&](BridgeTab& tab) { tab.send_raw({{"kind", "launch"}, {"token", launch_token()}}); }},
      {"launch: the host's proof reflected",
       [&](BridgeTab& tab) { tab.send_raw(launch_proof(host_proof(launch_token(), ProofMode::launch, tab.nonces()))); }},
      {"launch: a resume proof of the token",
       [&](BridgeTab& tab) { tab.send_raw(launch_proof(tab_proof(launch_token(), ProofMode::resume, tab.nonces()))); }},
      {"launch: a proof over an earlier connection's nonces",
       [&](BridgeTab& tab) {
         const auto token = launch_token();
         auto earlier = greeted_tab();
         ASSERT_NE(earlier, nullptr);
         const auto replayed = tab_proof(token, ProofMode::launch, earlier->nonces());
         earlier->socket().next_layer().close();
         tab.send_raw(launch_proof(replayed));
       }},
      {"launch: the right proof in upper case",
       [&](BridgeTab& tab) { tab.send_raw(launch_proof(upper(tab_proof(launch_token(), ProofMode::launch, tab.nonces())))); }},
      {"launch: a token after 60 s",
       [&](BridgeTab& tab) {
         const auto token = launch_token();
         clock_.advance(std::chrono::seconds(60));
         tab.send_raw(launch_proof(tab_proof(token, ProofMode::launch, tab.nonces())));
       }},
      {"launch: a token traded for good",
       [&](BridgeTab& tab) {
         const auto token = launch_token();
         auto first = greeted_tab();
         ASSERT_NE(first, nullptr);
         ASSERT_TRUE(first->launch(token));
         listen(*first, "x", 1);  // the confirm has been handled
         tab.send_raw(launch_proof(tab_proof(token, ProofMode::launch, tab.nonces())));
       }},
      {"launch: the secret offered as a token",
       [&](BridgeTab& tab) { tab.send_raw(launch_proof(tab_proof(secret, ProofMode::launch, tab.nonces()))); }},
      {"launch: a load that is no hex",
       [&](BridgeTab& tab) {
         Json frame = launch_proof(tab_proof(launch_token(), ProofMode::launch, tab.nonces()));
         frame["load"] = "1";
         tab.send_raw(frame);
       }},
      // The confirm that follows a launch.
      {"confirm: a wrong proof",
       [&](BridgeTab& tab) {
         ASSERT_TRUE(tab.launch(launch_token(), /*confirm=*/false));
         tab.send_raw({{"kind", "confirm"}, {"proof", random_hex64().value()}});
       }},
      {"confirm: the launch proof again",
       [&](BridgeTab& tab) {
         const auto token = launch_token();
         ASSERT_TRUE(tab.launch(token, false));
         tab.send_raw({{"kind", "confirm"}, {"proof", tab_proof(token, ProofMode::launch, tab.nonces())}});
       }},
      {"confirm: the host's proof reflected",
       [&](BridgeTab& tab) {
         ASSERT_TRUE(tab.launch(launch_token(), false));
         tab.send_raw({{"kind", "confirm"}, {"proof", tab.last_session_answer().value("proof", "")}});
       }},
      {"confirm: a resume proof of the secret",
       [&](BridgeTab& tab) {
         ASSERT_TRUE(tab.launch(launch_token(), false));
         tab.send_raw({{"kind", "confirm"}, {"proof", tab_proof(tab.secret(), ProofMode::resume, tab.nonces())}});
       }},
      {"confirm: made with the token, not the secret",
       [&](BridgeTab& tab) {
         const auto token = launch_token();
         ASSERT_TRUE(tab.launch(token, false));
         tab.send_raw({{"kind", "confirm"}, {"proof", tab_proof(token, ProofMode::confirm, tab.nonces())}});
       }},
      {"confirm: missing, a call in its place",
       [&](BridgeTab& tab) {
         ASSERT_TRUE(tab.launch(launch_token(), false));
         tab.send_raw(invoke(1, "state"));
       }},
      // The resume.
      {"resume: right",
       [&](BridgeTab& tab) {
         tab.set_secret(secret);
         EXPECT_TRUE(tab.resume()) << tab.last_session_answer();
       },
       true},
      {"resume: a wrong proof", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"proof", random_hex64().value()}})); }},
      {"resume: the host's proof reflected",
       [&](BridgeTab& tab) {
         tab.send_raw(resume_with(tab, {{"proof", host_proof(secret, ProofMode::resume, tab.nonces())}}));
       }},
      {"resume: a launch proof of the secret",
       [&](BridgeTab& tab) {
         tab.send_raw(resume_with(tab, {{"proof", tab_proof(secret, ProofMode::launch, tab.nonces())}}));
       }},
      {"resume: a confirm proof of the secret",
       [&](BridgeTab& tab) {
         tab.send_raw(resume_with(tab, {{"proof", tab_proof(secret, ProofMode::confirm, tab.nonces())}}));
       }},
      {"resume: replayed from an earlier connection",
       [&](BridgeTab& tab) {
         auto earlier = reload(secret);
         ASSERT_NE(earlier, nullptr);
         Json replayed = earlier->resume_frame();
         tab.send_raw(replayed);
       }},
      {"resume: a launch token's resume proof",
       [&](BridgeTab& tab) {
         tab.send_raw(resume_with(tab, {{"proof", tab_proof(launch_token(), ProofMode::resume, tab.nonces())}}));
       }},
      {"resume: without a load", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"load", nullptr}})); }},
      {"resume: a load in upper case", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"load", hex('A')}})); }},
      {"resume: without a count", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"received", nullptr}})); }},
      {"resume: a negative count", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"received", -1}})); }},
      {"resume: a count in a string", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"received", "0"}})); }},
      {"resume: a fractional count", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"received", 0.5}})); }},
      {"resume: over 1 KiB", [&](BridgeTab& tab) { tab.send_raw(resume_with(tab, {{"pad", pad}})); }},
      {"resume: in a binary frame",
       [&](BridgeTab& tab) {
         tab.socket().binary(true);
         tab.socket().write(asio::buffer(resume_with(tab, {}).dump()));
       }},
      {"a second hello in place of the proof",
       [&](BridgeTab& tab) { tab.send_raw({{"kind", "hello"}, {"nonce", tab.tab_nonce()}}); }},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = std::make_unique<BridgeTab>();
    auto socket = open_socket();
    ASSERT_NE(socket, nullptr);
    tab->connect(std::move(socket));
    if (c.greet) {
      ASSERT_TRUE(tab->hello());
    }
    c.drive(*tab);
    if (c.accepted) {
      ++accepted;
      tab->send(invoke(accepted, "state"));
      EXPECT_EQ(tab->read().value("id", Json()), accepted);
      continue;
    }
    // A call right behind the refused frame is not run either.
    boost::system::error_code ignored;
    tab->socket().text(true);
    tab->socket().write(asio::buffer(invoke(99, "state").dump()), ignored);
    EXPECT_TRUE(refused(tab->socket()));
  }
  EXPECT_EQ(calls(), std::vector<std::string>(accepted, "state"));
}

TEST_F(PageHostTest, ARefusedBridgeGetsItsCloseFrameAndIsEndedWithoutWaitingForTheAnswer) {
  start();
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer(raw_upgrade()));
  asio::streambuf upgraded;
  asio::read_until(socket, upgraded, "\r\n\r\n");
  ASSERT_EQ(beast::buffers_to_string(upgraded.data()).rfind("HTTP/1.1 101 ", 0), 0u);
  const std::string nonce(64, 'b');
  asio::write(socket, asio::buffer(raw_text_frame(Json{{"kind", "hello"}, {"nonce", nonce}}.dump())));
  // The challenge: a text frame under 126 bytes.
  std::array<std::uint8_t, 2> header{};
  asio::read(socket, asio::buffer(header));
  ASSERT_EQ(header[0], 0x81);
  std::string challenge(header[1], '\0');
  asio::read(socket, asio::buffer(challenge));
  const Json parsed = Json::parse(challenge);
  ASSERT_EQ(parsed.value("kind", ""), "challenge");
  ASSERT_TRUE(is_hex64(parsed.value("nonce", "")));
  // A resume whose proof is no one's.
  const auto sent = std::chrono::steady_clock::now();
  asio::write(socket, asio::buffer(raw_text_frame(Json{{"kind", "resume"},
                                                       {"proof", std::string(64, '0')},
                                                       {"load", nonce},
                                                       {"received", 0}}
                                                      .dump())));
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

TEST_F(PageHostTest, AReloadProvesTheTabSecretAndTwoLaunchesGiveTwoWorkingTabs) {
  start();
  auto first = open_tab();
  auto second = open_tab();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->secret(), second->secret());
  first->send(invoke(1, "state"));
  second->send(invoke(2, "state"));
  EXPECT_EQ(first->read().value("id", Json()), 1);
  EXPECT_EQ(second->read().value("id", Json()), 2);

  // The host cuts both tabs off, as a browser's frozen tab is; the second comes back with its secret.
  host_->cut_tabs();
  EXPECT_TRUE(closed_by_host(first->socket()));
  EXPECT_TRUE(closed_by_host(second->socket()));
  const auto back = reconnect(*second);
  ASSERT_TRUE(back) << second->last_session_answer();
  second->send(invoke(9, "state"));
  EXPECT_EQ(second->read().value("id", Json()), 9);

  // The first tab reloads: a new page load with the same secret, twice.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    auto again = reload(first->secret());
    ASSERT_NE(again, nullptr);
    again->send(invoke(3 + load, "state"));
    EXPECT_EQ(again->read(), Json({{"kind", "answer"}, {"id", 3 + load}, {"ok", true}, {"value", kState}}));
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"state", "state", "state", "state", "state"}));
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
  tab->send(invoke(1, "state"));
  EXPECT_EQ(tab->read(), Json({{"kind", "answer"}, {"id", 1}, {"ok", true}, {"value", kState}}));
  EXPECT_EQ(tab->taken(), 1u);

  // Refused by the access list, as the embedded view refuses it.
  const Json refused = invoke(2, "plugin:window|close");
  const Json expected = embedded_answer(refused);
  ASSERT_EQ(expected.value("ok", Json()), false) << expected;
  tab->send(refused);
  EXPECT_EQ(tab->read(), expected);

  // Without the program nothing runs and nothing answers.
  {
    std::unique_lock lock(mutex_);
    app_ = nullptr;
    const int asked = app_asked_;
    lock.unlock();
    tab->send(invoke(3, "state"));
    lock.lock();
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return app_asked_ > asked; }))
        << "the call never asked for the program";
    app_ = std::make_shared<FakeApp>();
  }
  tab->send(invoke(4, "state"));
  EXPECT_EQ(tab->read().value("id", Json()), 4);
  // Numbered in order: 1, 2, 3 and 4 on the wire (the page's answers carry their seq).
  EXPECT_EQ(tab->taken(), 3u);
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

  host_->emit("x", Json{{"n", 1}});
  EXPECT_EQ(first->read(), event(7, first_id, "x", Json{{"n", 1}}));
  EXPECT_EQ(second->read(), event(9, second_id, "x", Json{{"n", 1}}));

  first->socket().close(websocket::close_code::normal);
  host_->emit("x", Json{{"n", 2}});
  EXPECT_EQ(second->read(), event(9, second_id, "x", Json{{"n", 2}}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, StopSaysByeToEveryTabBeforeClosingAndIsIdempotent) {
  start();
  auto first = open_tab();
  auto second = open_tab();
  ASSERT_TRUE(first && second);
  first->send(invoke(1, "later"));
  ASSERT_EQ(held(1).size(), 1u);
  // A tab without a connection hears nothing.
  auto away = open_resumable_tab();
  ASSERT_NE(away, nullptr);
  away->socket().next_layer().close();

  host_->stop(std::chrono::seconds(5));
  for (auto* tab : {first.get(), second.get()}) {
    EXPECT_EQ(tab->read(), Json({{"kind", "bye"}}));
    EXPECT_TRUE(closed_by_host(tab->socket()));
  }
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

TEST_F(PageHostTest, DroppingTheHostSaysByeToo) {
  start();
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  host_.reset();
  EXPECT_EQ(tab->read(), Json({{"kind", "bye"}})) << tab->fault();
  EXPECT_TRUE(closed_by_host(tab->socket()));
}

TEST_F(PageHostTest, LimitsCutOffWhatWouldHoldTheHost) {
  using namespace std::chrono_literals;
  start(setup({.head = 200ms}));

  // A connection that never sends a request, one that never finishes its head, a bridge that
  // never says hello and one that never proves anything are closed.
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
  auto greeted = greeted_tab();
  ASSERT_NE(greeted, nullptr);
  EXPECT_TRUE(closed_by_host(greeted->socket()));

  // A handshake frame larger than any needs ends the bridge as a refusal, whatever it says.
  auto long_hello = open_socket();
  ASSERT_NE(long_hello, nullptr);
  long_hello->write(asio::buffer(Json{{"kind", "hello"}, {"nonce", std::string(64, 'a') + std::string(1024, ' ')}}.dump()));
  EXPECT_TRUE(refused(*long_hello));
}

// With time enough for a whole handshake on a busy machine: these tabs must get in first.
TEST_F(PageHostTest, TabsPastTheirCapsOrWithoutAConfirmAreCutOff) {
  using namespace std::chrono_literals;
  start(setup({.head = 1500ms, .max_message_bytes = 1024, .max_pending_bytes = 1024 * 1024}));

  // A launch may not hold out its confirm.
  auto unconfirmed = greeted_tab();
  ASSERT_NE(unconfirmed, nullptr);
  ASSERT_TRUE(unconfirmed->launch(launch_token(), /*confirm=*/false));
  EXPECT_TRUE(closed_by_host(unconfirmed->socket()));

  // A message over the cap ends the tab.
  auto chatty = open_tab();
  ASSERT_NE(chatty, nullptr);
  chatty->send(invoke(1, "state", {{"pad", std::string(2048, 'x')}}));
  EXPECT_TRUE(closed_by_host(chatty->socket()));

  // A tab that does not read loses its session instead of keeping every event.
  auto slow = open_tab(4096);
  ASSERT_NE(slow, nullptr);
  listen(*slow, "x", 1);
  // Far more than the limit and the sockets' buffers hold together.
  constexpr int kEvents = 2000;
  const Json payload(std::string(16 * 1024, 'p'));
  for (int i = 0; i < kEvents; ++i) host_->emit("x", payload);
  main_.flush();  // every event is kept for the tab before it reads any
  // How many got out before the cut depends on the scheduler (none, under Wine at times); that it
  // came at all is the point.
  EXPECT_LT(read_until_closed(slow->socket()), kEvents);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, TabsThatDoNotReadAreCutOffWithinOneBudgetWhileOneThatReadsKeepsItsEvents) {
  start(setup({.max_pending_bytes = 1024 * 1024}));
  auto reader = open_tab();
  ASSERT_NE(reader, nullptr);
  listen(*reader, "x", 1);
  std::vector<std::unique_ptr<BridgeTab>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(open_tab(4096));
    ASSERT_NE(idle.back(), nullptr);
    listen(*idle.back(), "x", 1);
  }

  // Far more than the budget holds, in batches the reader keeps up with (and acknowledges as it
  // reads: what a tab has not acknowledged counts, whether written or not).
  constexpr int kEvents = 2000, kBatch = 4;
  const Json payload(std::string(4 * 1024, 'p'));
  std::atomic<int> received{0};
  std::atomic<bool> reading_ended{false};
  std::thread reading([&] {
    while (received < kEvents && reader->next()) ++received;
    reading_ended = true;
  });
  for (int sent = 0; sent < kEvents && !reading_ended; sent += kBatch) {
    for (int i = 0; i < kBatch; ++i) host_->emit("x", payload);
    main_.flush();
    if (!lindevar::testing::eventually([&] { return received >= sent + kBatch || reading_ended; }, std::chrono::seconds(20),
                                      std::chrono::milliseconds(1))) {
      ADD_FAILURE() << "the tab that reads got no further than " << received << " events";
      host_->stop(std::chrono::seconds(5));  // which ends the reader's connection
      break;
    }
  }
  reading.join();
  EXPECT_EQ(received, kEvents) << "the tab that reads was cut off: " << reader->fault();

  for (auto& tab : idle) EXPECT_LT(read_until_closed(tab->socket()), kEvents);
  EXPECT_TRUE(calls().empty());
}

// Another local program floods the host with connections that each stall in a way of their kind,
// more of them than the host has slots, and opens a new one as soon as one ends. The host ends
// none of them by itself while the test runs (its head limit is far off): only the rule of who
// makes room lets the user in.
class PageHostFloodTest : public PageHostTest, public ::testing::WithParamInterface<PageFlood::Kind> {
 protected:
  static constexpr std::size_t kSlots = 32;
  static constexpr int kFlood = 3 * kSlots;

  // The host's own limit is never reached while the test waits (15 s, then 25 s at most).
  static PageHostLimits flood_limits() { return {.head = std::chrono::seconds(50), .max_connections = kSlots}; }

  // The flood has taken every slot and goes on: the host has made room for its newcomers (or, for
  // a kind it refuses, ended as many of its connections).
  void flood_going(PageFlood& flood, PageFlood::Kind kind) {
    flood.start(kind, kFlood);
    ASSERT_TRUE(lindevar::testing::eventually([&] { return flood.ended() >= int(kSlots); }, std::chrono::seconds(15)))
        << "the flood never filled every slot and went on: " << flood.opened() << " connections made, "
        << flood.ended() << " ended by the host";
  }
};

TEST_P(PageHostFloodTest, TheUsersRequestsAreAnsweredAndALaunchEndsInATabThatAnswersACall) {
  using namespace std::chrono_literals;
  auto given = setup(flood_limits());
  // A claim's refusal cannot be written while the flood's peer reads nothing, as if its buffers
  // were full: held for most of the host's head limit.
  if (PageFlood::claims(GetParam())) given.slow_steps.refusal = 40s;
  start(given);
  PageFlood flood(host_->port());
  flood_going(flood, GetParam());
  if (HasFatalFailure()) return;

  as_user_within(25s, [&] {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(request(http::verb::get, "/").result(), http::status::ok);
    }
    auto tab = open_tab();
    ASSERT_NE(tab, nullptr);
    // It keeps its slot while every other slot turns over.
    const int ended = flood.ended();
    ASSERT_TRUE(lindevar::testing::eventually([&] { return flood.ended() >= ended + int(kSlots); })) << "the flood did not go on";
    tab->send(invoke(1, "state"));
    EXPECT_EQ(tab->read().value("id", Json()), 1);
  });
  EXPECT_EQ(calls(), (std::vector<std::string>{"state"}));
}

INSTANTIATE_TEST_SUITE_P(EachKind, PageHostFloodTest, ::testing::ValuesIn(PageFlood::kKinds),
                         [](const auto& info) { return std::string(PageFlood::name(info.param)); });

TEST_F(PageHostFloodTest, ASlowHostStillGivesTheUserATabWhileAConnectionThatStallsMakesRoom) {
  using namespace std::chrono_literals;
  // The host takes ten graces over its challenge and again over its session answer, as a busy
  // machine may; the user's side answers each step at once.
  auto given = setup(flood_limits());
  given.slow_steps = {.challenge = 2500ms, .session = 2500ms};
  start(given);
  PageFlood flood(host_->port());
  flood_going(flood, PageFlood::Kind::partial_head);
  if (HasFatalFailure()) return;

  as_user_within(25s, [&] {
    // One that keeps the host waiting for its claim while the user's handshake goes on, twice
    // the host's slow step.
    auto stalled = greeted_tab();
    ASSERT_NE(stalled, nullptr);
    auto tab = open_tab();
    ASSERT_NE(tab, nullptr);
    tab->send(invoke(1, "state"));
    EXPECT_EQ(tab->read().value("id", Json()), 1);
    // It made room meanwhile: its claim finds the connection ended.
    EXPECT_FALSE(stalled->launch(launch_token())) << stalled->last_session_answer();
  });
  EXPECT_EQ(calls(), (std::vector<std::string>{"state"}));
}

// The user's hello comes while every thread of the host is busy with work of its own: the host
// sees it a second late, which is no wait on the user. Then, while the host takes its time over
// its challenge, every slot is taken: by the user's bridge and by a connection that stalls from
// the start. The one that stalls makes room for a newcomer, and the user's launch goes on.
TEST_F(PageHostTest, AnAnswerTheHostSeesLateForItsOwnWorkCostsTheUserNothing) {
  using namespace std::chrono_literals;
  auto given = setup({.head = 30s, .max_connections = 2});
  given.slow_steps.challenge = 1500ms;
  start(given);
  auto socket = open_socket();
  ASSERT_NE(socket, nullptr);
  BridgeTab user;
  user.connect(std::move(socket));

  constexpr int kThreads = 2;  // io_'s
  std::atomic<int> busy{0}, done{0};
  for (int i = 0; i < kThreads; ++i)
    asio::post(io_.executor(), [&busy, &done] {
      ++busy;
      // Each thread holds until all are held, so that none is left to see what comes.
      while (busy < kThreads) std::this_thread::yield();
      std::this_thread::sleep_for(1s);
      ++done;
    });
  ASSERT_TRUE(lindevar::testing::eventually([&] { return busy == kThreads; }));
  user.say_hello();
  tcp::socket stalled = connect();
  asio::write(stalled, asio::buffer("GET / HTTP/1.1\r\nHost: " + host_header() + "\r\n"));
  ASSERT_TRUE(lindevar::testing::eventually([&] { return done == kThreads; }));

  // Past the grace for the one that stalls, well within the host's step.
  std::this_thread::sleep_for(400ms);
  auto answered = std::async(std::launch::async, [&] { return request(http::verb::get, "/").result(); });
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answered.get(), http::status::ok);

  ASSERT_TRUE(user.read_challenge()) << "the user's bridge made room";
  const auto session = user.launch(launch_token());
  ASSERT_TRUE(session) << user.last_session_answer();
  user.send(invoke(1, "state"));
  EXPECT_EQ(user.read().value("id", Json()), 1);
}

TEST_F(PageHostTest, BridgesWhoseHostTakesItsTimeKeepTheirSlotsAndASlotATabGivesUpIsTaken) {
  using namespace std::chrono_literals;
  auto given = setup({.head = 30s, .max_connections = 4});
  given.slow_steps.challenge = 2s;
  start(given);
  std::atomic<int> upgraded{0};
  std::vector<std::future<std::unique_ptr<BridgeTab>>> launching;
  for (int i = 0; i < 4; ++i)
    launching.push_back(std::async(std::launch::async, [&, token = launch_token()]() -> std::unique_ptr<BridgeTab> {
      auto socket = open_socket();
      if (!socket) return nullptr;
      auto tab = std::make_unique<BridgeTab>();
      tab->connect(std::move(socket));
      ++upgraded;
      if (!tab->hello() || !tab->launch(token)) return nullptr;
      return tab;
    }));
  ASSERT_TRUE(lindevar::testing::eventually([&] { return upgraded == 4; }));

  // Every slot is a bridge whose host is over its own step for longer than the grace: none makes
  // room, and once they are tabs none ever does.
  auto answered = std::async(std::launch::async, [&] { return request(http::verb::get, "/").result(); });
  EXPECT_EQ(answered.wait_for(1s), std::future_status::timeout) << "a bridge made room for the host's own time";
  std::vector<std::unique_ptr<BridgeTab>> tabs;
  const auto launched_by = std::chrono::steady_clock::now() + 15s;
  for (auto& launched : launching) {
    ASSERT_EQ(launched.wait_until(launched_by), std::future_status::ready);
    tabs.push_back(launched.get());
    ASSERT_NE(tabs.back(), nullptr);
  }
  EXPECT_EQ(answered.wait_for(500ms), std::future_status::timeout) << "a tab made room";

  // One gives up its slot: the newcomer takes it.
  tabs.front()->socket().next_layer().close();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "the freed slot went unseen";
  EXPECT_EQ(answered.get(), http::status::ok);
  for (int i = 1; i < 4; ++i) {
    tabs[i]->send(invoke(i, "state"));
    EXPECT_EQ(tabs[i]->read().value("id", Json()), i);
  }
}

TEST_F(PageHostTest, ALaunchCutBeforeItsConfirmMayTradeItsTokenOnceMoreWhichRevokesTheFirstSecret) {
  start();
  auto other = open_tab();
  ASSERT_NE(other, nullptr);
  const std::string token = launch_token();
  // The session answer arrives, and the connection is cut before the confirm.
  auto first = greeted_tab();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->launch(token, /*confirm=*/false));
  const std::string first_secret = first->secret();
  first->socket().next_layer().close();

  // The tab, still holding its token, tries again: it gets in (once the host has seen the cut).
  std::unique_ptr<BridgeTab> second;
  for (int attempt = 0; attempt < 100 && !second; ++attempt) {
    auto tab = greeted_tab();
    ASSERT_NE(tab, nullptr);
    if (tab->launch(token)) second = std::move(tab);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(second, nullptr) << "the token was not traded again";
  EXPECT_NE(second->secret(), first_secret);
  second->send(invoke(1, "state"));
  EXPECT_EQ(second->read().value("id", Json()), 1);

  // One launch, one live secret: the first is refused now.
  BridgeTab revoked;
  revoked.set_secret(first_secret);
  revoked.connect(open_socket());
  ASSERT_TRUE(revoked.hello());
  revoked.send_raw(revoked.resume_frame());
  EXPECT_TRUE(refused(revoked.socket()));
  // The confirmed trade is final: the token is spent for good.
  auto late = greeted_tab();
  ASSERT_NE(late, nullptr);
  late->send_raw({{"kind", "launch"}, {"proof", tab_proof(token, ProofMode::launch, late->nonces())}});
  EXPECT_TRUE(refused(late->socket()));
  // The confirmed secret and the other tab's get back in.
  for (const auto& secret : {second->secret(), other->secret()}) EXPECT_NE(reload(secret), nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"state"}));
}

TEST_F(PageHostTest, ProvingTheSecretMakesTheTradeFinal) {
  start();
  struct Case {
    const char* name;
    bool confirm;  // else: the tab, cut before its confirm, resumes with the secret it derived
  };
  const std::vector<Case> cases = {{"the confirm", true}, {"a resume", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = launch_token();
    auto tab = greeted_tab();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(tab->launch(token, c.confirm));
    if (!c.confirm) {
      tab->socket().next_layer().close();
      const auto session = reconnect(*tab);
      ASSERT_TRUE(session) << tab->last_session_answer();
      EXPECT_FALSE(session->resumed);
    }
    listen(*tab, "x", 1);  // the proof has been handled
    // The tab's connection ends: there is no token to give back any more.
    tab->socket().close(websocket::close_code::going_away);
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto again = greeted_tab();
      ASSERT_NE(again, nullptr);
      again->send_raw({{"kind", "launch"}, {"proof", tab_proof(token, ProofMode::launch, again->nonces())}});
      ASSERT_TRUE(refused(again->socket())) << attempt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(reload(tab->secret()), nullptr);
  }
}

TEST_F(PageHostTest, TradeChurnOfOneTokenLeavesOtherTabsSecretsAlone) {
  start();
  auto other = open_tab();
  ASSERT_NE(other, nullptr);
  const std::string token = launch_token();
  // More trades than there are places for live secrets, each cut before its confirm.
  int traded = 0;
  for (int attempt = 0; traded < 300 && attempt < 3000; ++attempt) {
    auto tab = greeted_tab();
    ASSERT_NE(tab, nullptr);
    // Refused while the host has not yet seen the previous cut.
    if (tab->launch(token, /*confirm=*/false)) ++traded;
    tab->socket().next_layer().close();
  }
  ASSERT_EQ(traded, 300);
  EXPECT_NE(reload(other->secret()), nullptr);
  other->send(invoke(1, "state"));
  EXPECT_EQ(other->read().value("id", Json()), 1);
}

TEST_F(PageHostTest, AReattachWithinTheRetentionDeliversWhatCameMeanwhileOnceAndInOrder) {
  start();
  auto tab = open_resumable_tab();
  ASSERT_NE(tab, nullptr);
  const Json subscription = listen(*tab, "x", 7);
  tab->send(invoke(1, "later"));
  auto responders = held(1);
  ASSERT_EQ(responders.size(), 1u);
  main_.flush();
  cut(*tab);
  // A frame sent into the cut: it never arrives.
  tab->send(invoke(2, "state"));
  // While the tab is away, events and the answer come in; the retention runs on the host's clock.
  host_->emit("x", Json{{"n", 1}});
  main_.flush();
  responders[0]->resolve(Json("done"));
  host_->emit("x", Json{{"n", 2}});
  main_.flush();
  clock_.advance(std::chrono::seconds(119));

  const auto session = reconnect(*tab);
  ASSERT_TRUE(session) << tab->last_session_answer();
  EXPECT_TRUE(session->resumed);
  // The listen and the held call arrived; the last frame did not, and has been sent again.
  EXPECT_EQ(session->received, 2u);
  EXPECT_EQ(tab->read(), event(7, subscription, "x", Json{{"n", 1}}));
  EXPECT_EQ(tab->read(), Json({{"kind", "answer"}, {"id", 1}, {"ok", true}, {"value", "done"}}));
  EXPECT_EQ(tab->read(), event(7, subscription, "x", Json{{"n", 2}}));
  EXPECT_EQ(tab->read(), Json({{"kind", "answer"}, {"id", 2}, {"ok", true}, {"value", kState}}));
  // Nothing twice: the next message is the answer to the next call.
  tab->send(invoke(3, "state"));
  EXPECT_EQ(tab->read().value("id", Json()), 3);
  EXPECT_EQ(calls(), (std::vector<std::string>{"later", "state", "state"}));

  // Once more, with messages the tab had taken before the cut and not yet acknowledged.
  tab->auto_ack = false;
  host_->emit("x", Json{{"n", 3}});
  EXPECT_EQ(tab->read(), event(7, subscription, "x", Json{{"n", 3}}));
  host_->emit("x", Json{{"n", 4}});
  main_.flush();
  cut(*tab);  // seq 7 taken, 8 written or not: never taken
  const auto again = reconnect(*tab);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(tab->read(), event(7, subscription, "x", Json{{"n", 4}}));
  EXPECT_EQ(tab->taken(), 8u);
}

TEST_F(PageHostTest, ALaunchsSessionIsResumedOnlyWhenTheLaunchNamedItsPageLoad) {
  start();
  struct Case {
    const char* name;
    bool name_load;
  };
  const std::vector<Case> cases = {{"named", true}, {"not named", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = greeted_tab();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(tab->launch(launch_token(), /*confirm=*/true, c.name_load));
    tab->send(invoke(1, "later"));
    auto responders = held(1);
    ASSERT_EQ(responders.size(), 1u);
    tab->socket().next_layer().close();
    responders.back()->resolve(Json("done"));
    const auto session = reconnect(*tab);
    ASSERT_TRUE(session) << tab->last_session_answer();
    EXPECT_EQ(session->resumed, c.name_load);
    tab->send(invoke(2, "state"));
    if (c.name_load) {
      EXPECT_EQ(tab->read().value("id", Json()), 1);
    }
    EXPECT_EQ(tab->read().value("id", Json()), 2);
    std::lock_guard lock(mutex_);
    held_.clear();
  }
}

TEST_F(PageHostTest, AfterItsRetentionASessionIsGoneAndWhatItOwedWithIt) {
  struct Case {
    const char* name;
    std::chrono::seconds away;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"just within", std::chrono::seconds(119), true},
      {"at 120 s", std::chrono::seconds(120), false},
      {"long after", std::chrono::seconds(3600), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto tab = open_resumable_tab();
    ASSERT_NE(tab, nullptr);
    tab->send(invoke(1, "later"));
    auto responders = held(1);
    ASSERT_EQ(responders.size(), 1u);
    cut(*tab);
    responders[0]->resolve(Json("done"));
    main_.flush();
    clock_.advance(c.away);
    const auto session = reconnect(*tab);
    ASSERT_TRUE(session) << tab->last_session_answer();
    EXPECT_EQ(session->resumed, c.resumed);
    EXPECT_EQ(session->received, c.resumed ? 1u : 0u);
    // The held answer comes only with the session; a new one starts numbering again.
    tab->send(invoke(2, "state"));
    if (c.resumed) {
      EXPECT_EQ(tab->read().value("id", Json()), 1);
    }
    EXPECT_EQ(tab->read().value("id", Json()), 2);
    EXPECT_EQ(tab->taken(), c.resumed ? 2u : 1u);
    host_->stop(std::chrono::seconds(5));
    host_.reset();
    std::lock_guard lock(mutex_);
    held_.clear();
  }
}

TEST_F(PageHostTest, TheSessionSaysWhichFramesOfACutBurstArrivedAndEachRunsOnce) {
  start();
  auto tab = open_resumable_tab();
  ASSERT_NE(tab, nullptr);
  main_.flush();
  const std::size_t before = calls().size();
  // A quarter before the cut, a quarter racing it, the rest after the connection has ended.
  constexpr int kBurst = 200;
  int id = 0;
  std::vector<int> answered;
  while (id < kBurst / 4) tab->send(invoke(++id, "state"));
  while (answered.size() < static_cast<std::size_t>(id)) answered.push_back(tab->read().value("id", 0));
  host_->cut_tabs();
  while (id < kBurst / 2) tab->send(invoke(++id, "state"));
  while (auto answer = tab->next()) answered.push_back(answer->value("id", 0));
  EXPECT_TRUE(tab->fault().empty()) << tab->fault();
  while (id < kBurst) tab->send(invoke(++id, "state"));
  main_.flush();
  const std::size_t ran = calls().size() - before;

  const auto session = reconnect(*tab);
  ASSERT_TRUE(session) << tab->last_session_answer();
  EXPECT_TRUE(session->resumed);
  // What the host says it received is exactly what ran; the rest is sent again, and runs once.
  EXPECT_EQ(session->received, ran);
  EXPECT_GE(ran, static_cast<std::size_t>(kBurst / 4));
  EXPECT_LE(ran, static_cast<std::size_t>(kBurst / 2));
  while (answered.size() < static_cast<std::size_t>(kBurst)) {
    auto answer = tab->next();
    ASSERT_TRUE(answer) << tab->fault();
    answered.push_back(answer->value("id", 0));
  }
  std::vector<int> expected(kBurst);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(calls().size() - before, static_cast<std::size_t>(kBurst));
  EXPECT_EQ(tab->kept_frames(), 0u);
}

TEST_F(PageHostTest, AResumeTakesItsSessionOverFromAnOlderConnection) {
  start();
  auto tab = open_resumable_tab();
  ASSERT_NE(tab, nullptr);
  // Its answer stays owed: this connection never acknowledges it.
  tab->auto_ack = false;
  const Json subscription = listen(*tab, "x", 3);
  // The same page load on a second connection, while the first is still open.
  BridgeTab same(tab->load());
  same.set_secret(tab->secret());
  const auto session = reconnect(same);
  ASSERT_TRUE(session) << same.last_session_answer();
  EXPECT_TRUE(session->resumed);
  EXPECT_EQ(session->received, 1u);
  EXPECT_TRUE(closed_by_host(tab->socket()));
  // The listen's answer, owed still, comes again; then the events.
  EXPECT_EQ(same.read().value("id", Json()), 50);
  host_->emit("x", Json{{"n", 1}});
  EXPECT_EQ(same.read(), event(3, subscription, "x", Json{{"n", 1}}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageHostTest, ASessionWhoseOwedMessagesPassItsShareIsDroppedWhole) {
  start(setup({.max_pending_bytes = 1024 * 1024}));
  auto reader = open_tab();
  auto away = open_resumable_tab();
  ASSERT_TRUE(reader && away);
  listen(*reader, "x", 1);
  listen(*away, "x", 1);
  // The away tab's connection ends on its side (a cut from the host would reach the reader too).
  away->socket().next_layer().close();
  // Twice the away tab's share (half the budget), while a tab that reads keeps up: small events,
  // so that the host's handling of its acknowledgements may lag far behind on a busy machine.
  const Json payload(std::string(1024, 'p'));
  for (int i = 0; i < 1000; ++i) {
    host_->emit("x", payload);
    ASSERT_TRUE(reader->next()) << i << ": " << reader->fault();
  }
  const auto session = reconnect(*away);
  ASSERT_TRUE(session) << away->last_session_answer();
  EXPECT_FALSE(session->resumed);
  // Nothing of the old session comes: the next message answers the new one's first call.
  away->send(invoke(1, "state"));
  EXPECT_EQ(away->read(), Json({{"kind", "answer"}, {"id", 1}, {"ok", true}, {"value", kState}}));
  EXPECT_EQ(away->taken(), 1u);
}

TEST_F(PageHostTest, AnAckOrResumeClaimingMoreThanWasSentIsRefused) {
  start();
  struct Case {
    const char* name;
    std::function<void(BridgeTab&)> claim;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"an ack of what was sent", [](BridgeTab& tab) { tab.ack(1); }, false},
      {"an ack of nothing", [](BridgeTab& tab) { tab.ack(0); }, false},
      {"an ack beyond", [](BridgeTab& tab) { tab.ack(2); }, true},
      {"an ack without a count", [](BridgeTab& tab) { tab.send_raw({{"kind", "ack"}}); }, true},
      {"an ack of a negative count", [](BridgeTab& tab) { tab.send_raw({{"kind", "ack"}, {"received", -1}}); }, true},
      {"a resume beyond",
       [&](BridgeTab& tab) {
         BridgeTab same(tab.load());
         same.set_secret(tab.secret());
         same.connect(open_socket());
         ASSERT_TRUE(same.hello());
         Json frame = same.resume_frame();
         frame["received"] = 2;
         same.send_raw(frame);
         EXPECT_TRUE(refused(same.socket()));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = open_resumable_tab();
    ASSERT_NE(tab, nullptr);
    tab->auto_ack = false;
    tab->send(invoke(1, "state"));
    EXPECT_EQ(tab->read().value("id", Json()), 1);
    c.claim(*tab);
    if (c.refused) {
      EXPECT_TRUE(refused(tab->socket()));
      continue;
    }
    tab->send(invoke(2, "state"));
    EXPECT_EQ(tab->read().value("id", Json()), 2);
  }
}

TEST_F(PageHostTest, ASecretPushedOutByTheCapLosesItsSession) {
  start();
  auto first = open_tab();
  ASSERT_NE(first, nullptr);
  for (std::size_t i = 0; i < PageGate::kMaxTabSecrets; ++i) {
    auto tab = open_tab();
    ASSERT_NE(tab, nullptr) << i;
  }
  EXPECT_TRUE(closed_by_host(first->socket()));
  BridgeTab again;
  again.set_secret(first->secret());
  again.connect(open_socket());
  ASSERT_TRUE(again.hello());
  again.send_raw(again.resume_frame());
  EXPECT_TRUE(refused(again.socket()));
}

TEST_F(PageHostTest, NoFrameFromTheHostCarriesTheTokenOrTheSecret) {
  start();
  const std::string token = launch_token();
  auto tab = greeted_tab();
  ASSERT_NE(tab, nullptr);
  ASSERT_TRUE(tab->launch(token));
  const Json subscription = listen(*tab, "x", 1);
  tab->send(invoke(1, "state", {{"echo", "x"}}));
  tab->read();
  tab->socket().next_layer().close();
  ASSERT_TRUE(reconnect(*tab));
  listen(*tab, "x", 1);
  tab->send(invoke(2, "later"));
  ASSERT_EQ(held(1).size(), 1u);
  cut(*tab);
  host_->emit("x", Json{{"n", 1}});
  ASSERT_TRUE(reconnect(*tab));
  tab->read();
  host_->stop(std::chrono::seconds(5));
  EXPECT_EQ(tab->read(), Json({{"kind", "bye"}}));
  ASSERT_GE(tab->heard.size(), 8u);
  for (const auto& frame : tab->heard) {
    EXPECT_EQ(frame.find(token), std::string::npos) << frame;
    EXPECT_EQ(frame.find(tab->secret()), std::string::npos) << frame;
  }
}

}  // namespace
}  // namespace lindevar::shell
