// The driver's server in this process, in front of a HeadlessShell with small fake commands, so
// tests can hold answers back and emit events at will.
#include "support/driver/driver_server.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "app/app_context.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/assets/web_assets.hpp"
#include "shell/page_host/page_host.hpp"
#include "support/driver/test_clients.hpp"

namespace lindevar::testing {
namespace {

using namespace driver_test;
using shell::Json;

// Each test gets a run time, a shell, a page host and a server, built in the order they depend on
// each other. An event goes from app->emit through the shell's listener to publish and on to the
// sockets; a request goes from the server through the shell to the dispatch callback in SetUp.
class DriverServerTest : public ::testing::Test {
 protected:
  // The flood test writes this value out by hand in a raw request, so both have to change
  // together.
  static constexpr std::string_view token = "test-token";

  // "emit" emits args.count "tick" events from the run time, then answers; "hold" keeps its
  // responder for the test to answer.
  void SetUp() override {
    shell::ShellCallbacks callbacks;
    // Returning true means the responder is answered, now or later; returning false leaves the
    // call to the shell, which rejects it as an unknown command.
    callbacks.dispatch = [this](const shell::AppHandlePtr& app, shell::Invocation call) {
      if (call.command == "emit") {
        // Posted, so dispatch returns before the first event. The lambda owns the call and a
        // handle to the app, which both have to outlive this callback.
        boost::asio::post(app->executor(), [app, call = std::move(call)] {
          // A call without "count" emits nothing and answers 0. The answer follows the last emit,
          // so a test that has the answer knows that every tick was already emitted.
          const int count = call.args.value("count", 0);
          for (int n = 0; n < count; ++n) (void)app->emit("tick", Json{{"n", n}});
          call.responder->resolve(Json(count));
        });
        return true;
      }
      if (call.command == "hold") {
        // Dispatch and the waiting test are on different threads, so the list changes only under
        // the mutex.
        std::lock_guard lock(mutex);
        held.push_back(call.responder);
        held_changed.notify_all();
        return true;
      }
      return false;
    };
    shell = shell::HeadlessShell::create(std::move(callbacks), runtime.executor());
    ASSERT_TRUE(shell->start());
    auto context = app::generated_context(shell::embedded_web_asset_table(), std::nullopt);
    ASSERT_TRUE(context) << context.error();
    auto host = shell::PageHost::start(
        runtime.executor(),
        {.assets = context->assets,
         .content_security_policy = context->config.content_security_policy,
         .access = context->access,
         .dispatch = [](const shell::AppHandlePtr&, shell::Invocation) { return false; },
         .app = [weak = std::weak_ptr(shell)]() -> shell::AppHandlePtr { return weak.lock(); },
         .post_to_main = [weak = std::weak_ptr(shell)](std::function<void()> work) {
           // The host gets only weak pointers to the shell, so it does not prolong the shell's
           // life; work that arrives after the shell is gone is dropped.
           if (auto shell = weak.lock()) shell->post_to_main(std::move(work));
         }});
    ASSERT_TRUE(host) << host.error();
    page = *host;
    // No dialogs are passed, so POST /dialogs fails in these tests. The limits are read here, so a
    // derived fixture has to set them in its constructor, before SetUp runs.
    server = make_driver_server(runtime.executor(), shell, std::string(token), nullptr, page, limits);
    // Port 0 takes a free port, so tests running side by side do not compete for one.
    auto bound = server->listen(0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
    // The shell keeps this listener and the server is handed the shell, so a strong pointer here
    // could tie the two into a cycle. It is set before start, so that events caused by the very
    // first request are published.
    shell->set_event_listener([weak = std::weak_ptr(server)](const std::string& event, const Json& payload) {
      if (auto s = weak.lock()) s->publish(event, payload);
    });
    server->start();
  }

  // GoogleTest calls this even when an ASSERT in SetUp has failed, so either pointer may still be
  // null. It runs on the test's thread, as stop demands.
  void TearDown() override {
    if (server) server->stop(limit);
    if (page) page->stop(limit);
  }

  // Blocks until the answer is there, so "hold" has to be called from a thread of its own while
  // the test answers it.
  std::optional<HttpAnswer> invoke(const std::string& command, const std::string& body = "") {
    return send(port, {.target = "/invoke/" + command, .token = std::string(token), .body = body});
  }

  // Waits until more than `index` calls are held, so 0 waits for the first one. Gives nullptr when
  // none comes in time, which callers have to check before they answer.
  std::shared_ptr<shell::Responder> wait_held(std::size_t index) {
    std::unique_lock lock(mutex);
    if (!held_changed.wait_for(lock, limit, [&] { return held.size() > index; })) return nullptr;
    return held[index];
  }

  // Defaults, unless a derived fixture changes them in its constructor.
  DriverServerLimits limits;
  runtime::Runtime runtime{4};
  // After the run time, so they go before it.
  std::shared_ptr<shell::PageHost> page;
  std::shared_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<DriverServer> server;
  std::uint16_t port = 0;

  // Guards `held`; held_changed is notified after each addition.
  std::mutex mutex;
  std::condition_variable held_changed;
  // In order of arrival. Entries are never removed, so an index given to wait_held stays valid for
  // the whole test.
  std::vector<std::shared_ptr<shell::Responder>> held;
};

TEST_F(DriverServerTest, EveryClientGetsEveryEventInEmissionOrder) {
  // Both clients connect before anything is emitted, since an event is queued only for the clients
  // connected at that time.
  EventsClient first(port, std::string(token));
  EventsClient second(port, std::string(token));
  ASSERT_FALSE(first.handshake());
  ASSERT_FALSE(second.handshake());

  // Has to equal the number written in the request body below.
  constexpr int count = 100;
  auto answer = invoke("emit", R"({"count": 100})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "100");

  // The first client is read to its end before the second is touched, so up to a hundred events
  // wait for a client that is not reading. Tick 3 has to arrive as
  // {"event":"tick","payload":{"n":3}}, byte for byte.
  for (auto* client : {&first, &second}) {
    for (int n = 0; n < count; ++n) {
      auto frame = client->next();
      ASSERT_TRUE(frame) << "event " << n;
      EXPECT_EQ(*frame, R"({"event":"tick","payload":{"n":)" + std::to_string(n) + "}}");
    }
  }

  // A client that leaves does not disturb the others.
  EXPECT_FALSE(first.close());
  // Every "emit" call counts from 0 again, so the remaining client sees n 0 here, not 100.
  ASSERT_TRUE(invoke("emit", R"({"count": 1})"));
  EXPECT_EQ(second.next(), R"({"event":"tick","payload":{"n":0}})");
}

TEST_F(DriverServerTest, AnAnswerHeldBackDoesNotHoldOtherConnections) {
  std::optional<HttpAnswer> held_answer;
  // Declared after the answer it writes, so on an early return the thread is joined before that
  // variable goes away.
  std::jthread caller([&] { held_answer = invoke("hold"); });
  auto responder = wait_held(0);
  ASSERT_NE(responder, nullptr);

  // Meanwhile other connections are served, including other held calls.
  auto unknown = invoke("no_such_command");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400u);
  // The quotes belong to the body: a rejection that is plain text is sent as a JSON string.
  EXPECT_EQ(unknown->body, R"("Command no_such_command not found")");

  // Answered from a thread that is neither the run time's nor the main thread.
  responder->reject(Json{{"code", "X"}});
  // The join comes before the answer is read, because the other thread writes it without a lock.
  caller.join();
  ASSERT_TRUE(held_answer);
  EXPECT_EQ(held_answer->status, 400u);
  EXPECT_EQ(held_answer->body, R"({"code":"X"})");
}

TEST_F(DriverServerTest, ResolvedValueIsTheBodyAsJson) {
  std::optional<HttpAnswer> answer;
  std::jthread caller([&] { answer = invoke("hold"); });
  auto responder = wait_held(0);
  ASSERT_NE(responder, nullptr);
  // The body has to keep the Cyrillic letters unescaped, the null as a value and "text" ahead of
  // "n", the order in which they were given.
  responder->resolve(Json{{"text", "привет"}, {"n", nullptr}});
  caller.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->body, R"({"text":"привет","n":null})");
}

}  // namespace
}  // namespace lindevar::testing

namespace lindevar::testing {
namespace {

using namespace driver_test;

TEST_F(DriverServerTest, APageLaunchUrlNamesThePageHostWithAFreshTokenInItsFragment) {
  auto answer = send(port, {.target = "/page/launch", .token = std::string(token)});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200u) << answer->body;
  auto parsed = json::parse_document(answer->body);
  ASSERT_TRUE(parsed && parsed->is_object() && parsed->contains("url")) << answer->body;
  const std::string url = (*parsed)["url"].get<std::string>();
  // The page host listens on a port of its own, so the URL must not name the driver's port.
  const std::string origin = "http://127.0.0.1:" + std::to_string(page->port());
  ASSERT_TRUE(url.starts_with(origin + "/#launch=")) << url;
  // With a five-digit port the origin has 22 characters and "/#launch=" has 9, so with a token of
  // 64 the whole URL has 95.
  EXPECT_EQ(url.size(), origin.size() + std::string_view("/#launch=").size() + 64) << url;

  // The browser asks for the page itself; the token never leaves the fragment.
  const std::string host = origin.substr(std::string_view("http://").size());
  auto page_answer = send(page->port(), {.method = http::verb::get, .target = "/", .token = std::nullopt, .host = host});
  ASSERT_TRUE(page_answer);
  EXPECT_EQ(page_answer->status, 200u);

  // Each launch is a new URL.
  auto another = send(port, {.target = "/page/launch", .token = std::string(token)});
  ASSERT_TRUE(another);
  EXPECT_NE(another->body, answer->body);
}

// The token is checked before route and method: GET /other answers 401 without it and 404 with it,
// and only a caller with the token learns that GET /page/launch is a wrong method (405).
TEST_F(DriverServerTest, EverythingButThePageStillNeedsTheToken) {
  const std::string protocol_token = std::string(kDriverTokenProtocolPrefix) + std::string(token);
  struct Case {
    http::verb method;
    std::string_view target;
    std::optional<std::string> token;
    std::string_view header;  // empty: X-Lindevar-Token
    unsigned status;
  };
  const Case cases[] = {
      {http::verb::post, "/", std::nullopt, {}, 401},
      {http::verb::post, "/index.html", std::nullopt, {}, 401},
      {http::verb::put, "/assets/index-BoFQtZpP.js", std::nullopt, {}, 401},
      {http::verb::get, "/assetsx", std::nullopt, {}, 401},
      {http::verb::get, "/other", std::nullopt, {}, 401},
      // The page is the page host's, not the driver's.
      {http::verb::get, "/", std::nullopt, {}, 401},
      {http::verb::post, "/page/launch", std::nullopt, {}, 401},
      {http::verb::post, "/page/cut", std::nullopt, {}, 401},
      {http::verb::get, "/clipboard", std::nullopt, {}, 401},
      {http::verb::get, "/events", std::nullopt, {}, 401},
      {http::verb::post, "/invoke/emit", "wrong", {}, 401},
      // The subprotocol form opens the WebSocket only.
      {http::verb::get, "/clipboard", protocol_token, "Sec-WebSocket-Protocol", 401},
      {http::verb::post, "/invoke/emit", protocol_token, "Sec-WebSocket-Protocol", 401},
      // With the token, a path outside the page is no page.
      {http::verb::get, "/other", std::string(token), {}, 404},
      {http::verb::get, "/", std::string(token), {}, 404},
      {http::verb::get, "/page/launch", std::string(token), {}, 405},
  };
  for (const auto& c : cases) {
    const std::string header(c.header.empty() ? kDriverTokenHeader : c.header);
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.target) + " " + header);
    auto answer =
        send(port, {.method = c.method, .target = std::string(c.target), .token = c.token, .token_header = header});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // Refusals and unknown paths answer in JSON too, so a client can parse every body the same
    // way.
    EXPECT_EQ(answer->content_type, "application/json");
  }
}

TEST_F(DriverServerTest, EventsTakeTheTokenAsHeaderOrAsSubprotocol) {
  const std::string good = std::string(kDriverTokenProtocolPrefix) + std::string(token);
  struct Case {
    std::string_view name;
    std::optional<std::string> header;
    std::optional<std::string> protocols;
    bool accepted;
    std::string selected;  // the subprotocol the handshake names
  };
  // The list form has uneven spaces around its commas, so entries have to be trimmed before they
  // are compared. A wrong header does not spoil a right subprotocol: one valid form is enough.
  const Case cases[] = {
      {"header", std::string(token), std::nullopt, true, ""},
      {"subprotocol", std::nullopt, good, true, good},
      {"subprotocol among others", std::nullopt, "chat, " + good + " ,x", true, good},
      {"wrong header, right subprotocol", "wrong", good, true, good},
      {"nothing", std::nullopt, std::nullopt, false, ""},
      {"wrong subprotocol token", std::nullopt, good + "x", false, ""},
      {"token without the prefix", std::nullopt, std::string(token), false, ""},
      {"prefix alone", std::nullopt, std::string(kDriverTokenProtocolPrefix), false, ""},
      {"wrong header", "wrong", "chat", false, ""},
  };
  int emitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventsClient client(port, c.header, c.protocols);
    // handshake gives an error code, so true means refused; the HTTP status is still there to tell
    // a missing token from a broken connection.
    if (!c.accepted) {
      EXPECT_TRUE(client.handshake());
      EXPECT_EQ(client.status(), 401u);
      continue;
    }
    ASSERT_FALSE(client.handshake()) << client.handshake().message();
    EXPECT_EQ(client.protocol(), c.selected);
    // An accepted handshake alone does not show that the client was registered for events, so one
    // is sent through each accepted socket.
    ASSERT_TRUE(invoke("emit", R"({"count": 1})"));
    ++emitted;
    EXPECT_EQ(client.next(), R"({"event":"tick","payload":{"n":0}})");
  }
  // Four of the cases above are accepted; a new accepted case has to raise this number.
  EXPECT_EQ(emitted, 4);
}

// Short limits, so that a flood of connections shows within a test.
class DriverServerFloodTest : public DriverServerTest {
 protected:
  // Idle connections close after 300 ms and a failed accept waits 100 ms. The constructor runs
  // before SetUp, which hands these limits to the server.
  DriverServerFloodTest() { limits = {std::chrono::milliseconds(300), std::chrono::milliseconds(100)}; }

  // A raw connection that has sent `bytes`; its descriptor. Plain calls: it may have to make do
  // with the last free descriptor.
  static int raw_connection(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short write counts as a failure, and the descriptor is closed before returning -1. Empty
    // `bytes` pass, since writing nothing returns 0.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Everything the server sends until it closes the connection, or nullopt when it does not
  // close it within `within`.
  static std::optional<std::string> until_closed(int fd, std::chrono::milliseconds within) {
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval timeout{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read of 0 is an orderly close, and the text may be empty. A timeout and a reset both end
      // in nullopt below.
      if (n == 0) return got;
      if (n < 0) return std::nullopt;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // User plus system time of the whole process. The server runs in this process, so its threads
  // are counted: 1 s 200000 µs of user time and 50000 µs of system time give 1.25.
  static double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
};

TEST_F(DriverServerFloodTest, ConnectionsThatSendNoRequestAreClosed) {
  std::vector<int> idle;
  // Odd ones send nothing and even ones a request head without its closing blank line, 25 of each;
  // neither ever becomes a request.
  for (int n = 0; n < 50; ++n) idle.push_back(raw_connection(port, n % 2 ? "" : "POST /invoke/emit HTTP/1.1\r\n"));
  // Meanwhile the server answers as ever.
  auto answer = invoke("emit", R"({"count": 0})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    // An empty string means closed without a byte sent, while nullopt means still open. The wait
    // is ten times the idle limit, to allow for a slow machine.
    EXPECT_EQ(until_closed(fd, std::chrono::milliseconds(3000)), "") << "a connection left open";
    ::close(fd);
  }
}

TEST_F(DriverServerFloodTest, WithoutDescriptorsTheServerWaitsInsteadOfSpinningAndRecovers) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  // Only the soft limit goes down, so that few descriptors fill the table; the hard limit stays,
  // which lets the process raise the soft one again without privileges.
  low.rlim_cur = std::min<rlim_t>(original.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Frees the descriptors and puts the limit back on every way out, including a failed ASSERT, so
  // later tests in this process are not starved.
  struct Restore {
    rlimit limit;
    std::vector<int> fds;
    ~Restore() {
      for (int fd : fds) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{original, {}};
  // A request first: sanitizers check a type on its first use through a pipe, which needs
  // descriptors, so the server's timers have been used once before they run out.
  ASSERT_TRUE(invoke("emit", R"({"count": 0})"));
  // Every descriptor but one taken, and that one for a connection the server cannot accept.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    restore.fds.push_back(fd);
  }
  ASSERT_FALSE(restore.fds.empty());
  ::close(restore.fds.back());
  // The number just closed will be reused by the client's socket, so it has to leave the list or
  // Restore would close that socket as well.
  restore.fds.pop_back();
  // The body {"count": 0} is 12 bytes long. "Connection: close" makes the server close after its
  // answer, which until_closed waits for.
  const std::string request =
      "POST /invoke/emit HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lindevar-Token: test-token\r\nContent-Length: 12\r\n"
      "Connection: close\r\n\r\n{\"count\": 0}";
  // This succeeds although the server cannot accept: the kernel completes the connection and keeps
  // it, with the bytes sent, in the listening socket's queue.
  const int client = raw_connection(port, request);
  ASSERT_GE(client, 0);

  // With a retry every 100 ms the server tries about ten times in this second and uses hardly any
  // time, while a loop without the wait would use most of a core.
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu_seconds() - before, 0.3) << "the accept loop spins";

  for (int fd : restore.fds) ::close(fd);
  // Cleared so that Restore does not close the same numbers a second time, when they may belong to
  // other sockets.
  restore.fds.clear();
  // The queued connection is accepted at a later retry and its request is still there to be read,
  // so no new connection is needed to see the recovery.
  auto answer = until_closed(client, std::chrono::milliseconds(3000));
  ::close(client);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
}

}  // namespace
}  // namespace lindevar::testing
