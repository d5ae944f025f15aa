// lindevar-driver as its users see it: a child process against the stand-in device service,
// driven over loopback HTTP and WebSocket.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/write.hpp>

#include "json/json.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "session/session_storage.hpp"
#include "support/child_process.hpp"
#include "support/device_service/device_model.hpp"
#include "support/device_service/device_service.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver/test_clients.hpp"
#include "support/temp_folder.hpp"

namespace lindevar::testing {
namespace {

using namespace driver_test;
using namespace std::chrono_literals;

// ---- a running driver ----

class DriverTest : public ::testing::Test {
 protected:
  // The driver was already spawned when the fixture was constructed. Its announcement is read
  // before any test asks for port() or token().
  void SetUp() override {
    ASSERT_TRUE(service.start_result()) << service.start_result().error();
    ASSERT_TRUE(driver.spawned());
    ASSERT_TRUE(driver.read_announcement()) << driver.line() << driver.read_err();
  }
  // Every test of this fixture thus also checks that the driver ends with code 0 after SIGTERM.
  // The guard is for a SetUp that failed because nothing was spawned.
  void TearDown() override {
    if (driver.spawned()) {
      EXPECT_EQ(driver.stop(SIGTERM), 0);
    }
  }

  std::optional<HttpAnswer> invoke(std::string command, std::string body = "") {
    return send(driver.port(), {.target = "/invoke/" + command, .token = driver.token(), .body = std::move(body)});
  }

  // Declared before the driver, whose initializer reads the service's address, and so destroyed
  // after it.
  DeviceService service;
  DriverProcess driver{{}, service.base_url()};
};

// Compared as text, so the order of the keys counts as well as their values.
constexpr std::string_view kFreshState =
    R"({"status":"disconnected","platform":"windows","groupId":null,"deviceId":null,"clipboardWatching":false})";

TEST_F(DriverTest, StateOfAFreshDevice) {
  // An empty body stands for {}, and arguments the command does not know are ignored.
  for (const char* body : {"", "{}", R"({"unused": [1, 2]})"}) {
    SCOPED_TRACE(body);
    auto answer = invoke("state", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->content_type, "application/json");
    EXPECT_EQ(answer->body, kFreshState);
  }
}

TEST_F(DriverTest, PairingCommandsReachTheService) {
  // Looks at the service's side of things, so the test does not rely on the driver's word alone.
  DeviceModel model(service);
  auto created = invoke("create_group", R"({"name":"Desk"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200u) << created->body;
  auto group = json::parse_document(created->body);
  ASSERT_TRUE(group && group->contains("groupId")) << created->body;
  // The device that creates a group is at once its first trusted member.
  EXPECT_EQ(model.trusted_device_count((*group)["groupId"].get<std::string>()), 1u);

  auto invite = invoke("issue_invite");
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->status, 200u) << invite->body;
  auto devices = invoke("list_devices");
  ASSERT_TRUE(devices);
  auto list = json::parse_document(devices->body);
  // Still one device: an invite that nobody has used adds none.
  ASSERT_TRUE(list && list->is_array() && list->size() == 1u) << devices->body;
}

TEST_F(DriverTest, ClipboardAsAnotherProgramAndAsTheDeviceWroteIt) {
  auto clipboard = [&] {
    auto answer = send(driver.port(), {.method = http::verb::get, .target = "/clipboard", .token = driver.token()});
    EXPECT_TRUE(answer && answer->status == 200u);
    // fail gives an error of the same type as the parser's result, so both branches fit. A missing
    // or unreadable answer ends as a null value and the comparisons below fail, without a crash.
    auto parsed = answer ? json::parse_document(answer->body) : fail("no answer");
    return parsed ? *parsed : json::Json();
  };
  auto put = send(driver.port(), {.target = "/clipboard", .token = driver.token(), .body = R"({"text":"Привет"})"});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200u) << put->body;
  auto first = clipboard();
  EXPECT_EQ(first["text"], "Привет");
  // Text put there by another program carries no marker; only what the device itself writes does.
  EXPECT_EQ(first["marker"], nullptr);

  auto copied = invoke("copy_text", R"({"transfer":{"id":"t1","text":"ответ","expiresAt":"2030-01-01T00:00:00Z"}})");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->status, 200u) << copied->body;
  auto second = clipboard();
  EXPECT_EQ(second["text"], "ответ");
  // The marker is a string that holds JSON, with the transfer's id and expiry but not its text.
  EXPECT_EQ(second["marker"], R"({"expiresAt":"2030-01-01T00:00:00Z","transferId":"t1"})");
  // Only growth is checked, not a step of one, since a write may raise the sequence by more.
  EXPECT_GT(second["sequence"].get<std::uint64_t>(), first["sequence"].get<std::uint64_t>());

  // Unlike the arguments of a command, this body may not be empty, because "text" is required and
  // has to be a string.
  for (const char* bad : {"", "{}", R"({"text":1})", "[]"}) {
    auto refused = send(driver.port(), {.target = "/clipboard", .token = driver.token(), .body = bad});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u) << bad;
  }
}

TEST_F(DriverTest, ScriptedDialogsAnswerTheFileCommands) {
  Folder temp;
  const auto folder = temp.path();
  const auto file = folder / "отчёт.txt";
  // The temporary stream is closed at the end of this statement, so the five bytes are on disk
  // before the dialog offers the file.
  std::ofstream(file) << "12345";
  auto dialogs = [&](const std::string& body) {
    return send(driver.port(), {.target = "/dialogs", .token = driver.token(), .body = body});
  };

  // The inner braces make a list of one path. A null "save" scripts a cancelled save dialog in the
  // same request.
  auto scripted = dialogs(json::write_compact(json::Json{{"open", {file.string()}}, {"save", nullptr}}));
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 200u) << scripted->body;
  auto picked = invoke("pick_files");
  ASSERT_TRUE(picked);
  auto files = json::parse_document(picked->body);
  ASSERT_TRUE(files && files->size() == 1u) << picked->body;
  EXPECT_EQ((*files)[0]["name"], "отчёт.txt");
  EXPECT_EQ((*files)[0]["size"], 5);
  // No answer left: the next dialog is cancelled.
  EXPECT_EQ(invoke("pick_files")->body, "[]");

  // A null is a scripted cancel and gives the same empty list as no script at all. "save" is left
  // out here, as either key may be.
  ASSERT_EQ(dialogs(R"({"open":null})")->status, 200u);
  EXPECT_EQ(invoke("pick_files")->body, "[]");
  // "open" has to be a list of strings or null, and "save" a string or null; a list with one wrong
  // entry is refused too.
  for (const char* bad : {"", "[]", R"({"open":"x"})", R"({"open":[1]})", R"({"save":3})"}) {
    auto refused = dialogs(bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u) << bad;
  }
}

TEST_F(DriverTest, ATrustedDeviceSendsWhatIsCopiedToTheFeed) {
  DeviceModel model(service);
  auto created = invoke("create_group", R"({"name":"Desk"})");
  ASSERT_TRUE(created && created->status == 200u) << (created ? created->body : "");
  const auto group = (*json::parse_document(created->body))["groupId"].get<std::string>();
  auto state = invoke("state");
  ASSERT_TRUE(state);
  // Creating the group is enough to start the watching; no command has switched it on.
  EXPECT_NE(state->body.find(R"("clipboardWatching":true)"), std::string::npos) << state->body;

  // Another program copies a text a moment after the runtime started: the runtime captures it and
  // uploads it at its next tick.
  std::this_thread::sleep_for(300ms);
  auto put =
      send(driver.port(), {.target = "/clipboard", .token = driver.token(), .body = R"({"text":"скопировано"})"});
  ASSERT_TRUE(put && put->status == 200u);
  std::vector<DeviceModel::FeedItem> items;
  // Up to 100 tries of 100 ms, so about ten seconds at most, ending at the first item seen.
  for (int i = 0; i < 100 && items.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    items = model.feed_items(group);
  }
  // Exactly one: a single copy must not show up twice in the feed.
  ASSERT_EQ(items.size(), 1u) << "the capture never reached the feed";
  EXPECT_EQ(items[0].text, "скопировано");
  EXPECT_EQ(items[0].source, "clipboard");

  auto paused = invoke("set_clipboard_watching", R"({"enabled":false})");
  ASSERT_TRUE(paused && paused->status == 200u) << (paused ? paused->body : "");
  // The command answers with the new state, so no second request is needed to see the change.
  EXPECT_NE(paused->body.find(R"("clipboardWatching":false)"), std::string::npos) << paused->body;
}

TEST_F(DriverTest, RequestsWithoutTheTokenAreRefusedBeforeAnythingRuns) {
  const std::string& token = driver.token();
  struct Case {
    const char* name;
    std::optional<std::string> token;
  };
  // The changed token keeps its length and differs only in its last character, at index 42, so a
  // comparison that stops early or looks only at the length would let it through. The shortened
  // and extended ones differ only in length.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"one character changed", token.substr(0, 42) + (token[42] == 'A' ? "B" : "A")},
      {"prefix", token.substr(0, 42)},
      {"extended", token + "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unknown command, a malformed body and an unknown route would each answer differently if
    // they were looked at: the refusal comes first.
    for (const char* target : {"/invoke/state", "/invoke/no_such_command", "/nowhere"}) {
      for (const char* body : {"", "[not json"}) {
        SCOPED_TRACE(std::string(target) + " " + body);
        auto answer = send(driver.port(), {.target = target, .token = c.token, .body = body});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401u);
        EXPECT_EQ(answer->content_type, "application/json");
        // Parsing without exceptions gives a discarded value for bad JSON, which is not a string,
        // so this checks both the syntax and the type.
        EXPECT_TRUE(json::Json::parse(answer->body, nullptr, false).is_string()) << answer->body;
      }
    }
  }
  // The refused "state" calls did not cause any traffic to the service either.
  EXPECT_EQ(service.request_count(), 0u);
  // Header names carry no letter case.
  auto answer = send(driver.port(), {.target = "/invoke/state", .token = token, .token_header = "x-lindevar-token"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

TEST_F(DriverTest, UnknownCommandIsRejectedWithTheShellsText) {
  auto answer = invoke("no_such_command");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->body, R"("Command no_such_command not found")");
}

TEST_F(DriverTest, BodyMustBeAJsonObject) {
  // Valid JSON of other types, a broken object, a second value after the first, and a lone space:
  // only a body of no bytes at all counts as {}.
  for (const char* body : {"[]", R"("text")", "3", "null", "{", "{} {}", " "}) {
    SCOPED_TRACE(body);
    auto answer = invoke("state", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u);
    EXPECT_TRUE(json::Json::parse(answer->body, nullptr, false).is_string()) << answer->body;
  }
}

TEST_F(DriverTest, UnknownRoutesAndMethods) {
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
  };
  // A known path with the wrong method gives 405. A missing command name gives 404, with or
  // without the slash, and so does a plain GET of the events path.
  const Case cases[] = {
      {http::verb::get, "/invoke/state", 405}, {http::verb::post, "/invoke/", 404}, {http::verb::post, "/invoke", 404},
      {http::verb::post, "/other/state", 404}, {http::verb::get, "/events", 404},  // not a WebSocket upgrade
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = send(driver.port(), {.method = c.method, .target = c.target, .token = driver.token()});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
  }
}

TEST_F(DriverTest, EventsSocketNeedsTheToken) {
  {
    EventsClient events(driver.port(), driver.token());
    EXPECT_FALSE(events.handshake()) << events.handshake().message();
    EXPECT_EQ(events.status(), 101u);
    EXPECT_FALSE(events.close());
  }
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    SCOPED_TRACE(token.value_or("(none)"));
    EventsClient refused(driver.port(), token);
    // The error Beast reports when the answer to the upgrade request is not 101; a dropped
    // connection would give another one.
    EXPECT_EQ(refused.handshake(), websocket::error::upgrade_declined) << refused.handshake().message();
    EXPECT_EQ(refused.status(), 401u);
  }
}

TEST_F(DriverTest, AStalledConnectionDoesNotHoldOthers) {
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.connect(tcp::endpoint(asio::ip::address_v4::loopback(), driver.port()));
  // The head promises 10 bytes and only one follows, so the server goes on waiting for the other
  // nine. The token is valid, so this is not ended by a refusal.
  const std::string head = "POST /invoke/state HTTP/1.1\r\nHost: x\r\n" + std::string(kDriverTokenHeader) + ": " +
                           driver.token() + "\r\nContent-Length: 10\r\n\r\n{";
  asio::write(stalled, asio::buffer(head));

  // The stalled socket stays open until the test returns, so this call has to be served beside it.
  auto answer = invoke("state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kFreshState);
}

TEST(DriverProgram, SeveralRunAtOnceWithTheirOwnPortsAndTokens) {
  DeviceService service;
  ASSERT_TRUE(service.start_result());
  // Both are started before either announcement is read, so their starts overlap and a shared port
  // or token would show.
  DriverProcess first({}, service.base_url());
  DriverProcess second({"--store", "memory"}, service.base_url());
  ASSERT_TRUE(first.read_announcement()) << first.line();
  ASSERT_TRUE(second.read_announcement()) << second.line();
  EXPECT_NE(first.port(), second.port());
  EXPECT_NE(first.token(), second.token());

  auto own = send(second.port(), {.target = "/invoke/state", .token = second.token()});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200u);
  // Sent to the second program with the first one's token: a token opens only the process that
  // issued it.
  auto foreign = send(second.port(), {.target = "/invoke/state", .token = first.token()});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 401u);
}

// Two programs, each with a clipboard of its own, synced through the service's live events alone.
TEST(DriverProgram, TwoDevicesSyncThroughLiveEventsAndARevokedOneStopsUntilPairedAgain) {
  DeviceService service;
  DeviceModel model(service);
  DriverProcess a({}, service.base_url());
  DriverProcess b({}, service.base_url());
  ASSERT_TRUE(a.read_announcement()) << a.read_err();
  ASSERT_TRUE(b.read_announcement()) << b.read_err();
  // For steps that have to succeed: a failure is recorded here and gives null, so the caller goes
  // on without reading an answer that is not there.
  auto invoke = [](DriverProcess& driver, const std::string& command, std::string body = "") -> json::Json {
    auto answer =
        send(driver.port(), {.target = "/invoke/" + command, .token = driver.token(), .body = std::move(body)});
    EXPECT_TRUE(answer && answer->status == 200u) << command << ": " << (answer ? answer->body : "no answer");
    if (!answer || answer->status != 200u) return nullptr;
    return json::parse_document(answer->body).value_or(nullptr);
  };
  // The probes a wait repeats: each gets a short limit of its own, so that one stuck request
  // costs a try, not the whole wait.
  constexpr auto probe_limit = 2s;
  // For polling: a failed request or a field that is not a string gives an empty string and
  // records nothing, so the next try can still succeed.
  auto read_string = [probe_limit](DriverProcess& driver, boost::beast::http::verb method, const std::string& target,
                                   const char* field) -> std::string {
    auto answer =
        send(driver.port(), {.method = method, .target = target, .token = driver.token(), .within = probe_limit});
    if (!answer || answer->status != 200u) return {};
    auto body = json::parse_document(answer->body);
    if (!body || !(*body)[field].is_string()) return {};
    return (*body)[field].template get<std::string>();
  };
  auto clipboard_text = [&](DriverProcess& driver) {
    return read_string(driver, boost::beast::http::verb::get, "/clipboard", "text");
  };
  auto status = [&](DriverProcess& driver) {
    return read_string(driver, boost::beast::http::verb::post, "/invoke/state", "status");
  };
  // The condition is tested before the clock, so it runs at least once. The deadline does not cut
  // a try short: a probe begun at 9.9 s may last until 11.9 s.
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  };
  // A issues a code, B joins with it, A approves the one pending request, and B then sees itself
  // approved. Gives B's device id, or an empty string when a step failed, which callers have to
  // check.
  auto pair_b = [&]() -> std::string {
    auto invite = invoke(a, "issue_invite");
    invoke(b, "join_group", json::write_compact(json::Json{{"code", invite["code"]}, {"name", "Laptop"}}));
    auto pending = invoke(a, "list_pending_pairings");
    EXPECT_EQ(pending.size(), 1u);
    // A plain return, because ASSERT macros work only in functions that return void.
    if (pending.size() != 1) return {};
    invoke(a, "approve_pairing", json::write_compact(json::Json{{"id", pending[0]["id"]}}));
    EXPECT_EQ(invoke(b, "pairing_status")["status"], "approved");
    const json::Json id = invoke(b, "state")["deviceId"];
    return id.is_string() ? id.template get<std::string>() : std::string();
  };
  // Returns nothing, so ASSERT may be used inside. It leaves only this lambda, which is why the
  // calls are wrapped in ASSERT_NO_FATAL_FAILURE.
  auto copy_on_a_reaches_b = [&](const std::string& text) {
    auto put =
        send(a.port(),
             {.target = "/clipboard", .token = a.token(), .body = json::write_compact(json::Json{{"text", text}})});
    ASSERT_TRUE(put && put->status == 200u);
    EXPECT_TRUE(wait_for([&] { return clipboard_text(b) == text; })) << text << " never reached B";
  };

  invoke(a, "create_group", R"({"name":"Desk"})");
  auto b_id = pair_b();
  ASSERT_FALSE(b_id.empty());
  // The copy has to reach B through its live stream, so the test first waits until the service
  // sees that stream open.
  ASSERT_TRUE(service.wait_for_live_connections(b_id, 1, 10s));
  std::this_thread::sleep_for(500ms);  // B's runtime reads the feed once before anything is copied
  ASSERT_NO_FATAL_FAILURE(copy_on_a_reaches_b("из A в B"));

  invoke(a, "revoke_device", json::write_compact(json::Json{{"id", b_id}}));
  // B is not told by the test; it has to learn of the revocation from the service, and the poll
  // reads only B's own state.
  EXPECT_TRUE(wait_for([&] { return status(b) == "revoked"; })) << "B never learnt it was revoked";
  EXPECT_EQ(invoke(b, "state")["clipboardWatching"], false);
  // Zero streams for the old id: a revoked device must not go on listening.
  EXPECT_TRUE(service.wait_for_live_connections(b_id, 0, 10s)) << "the revoked device kept its stream";

  // Logging out drops the revoked pairing, so that B can join again. The command's own answer is
  // null; a failed request would already be recorded by invoke.
  EXPECT_TRUE(invoke(b, "logout").is_null());
  // From here on b_id names the new pairing, and the wait below must not look for the old one.
  b_id = pair_b();
  ASSERT_FALSE(b_id.empty());
  ASSERT_TRUE(service.wait_for_live_connections(b_id, 1, 10s));
  std::this_thread::sleep_for(500ms);
  // A text other than the first, so that what is left on B's clipboard from the first round cannot
  // satisfy the wait.
  ASSERT_NO_FATAL_FAILURE(copy_on_a_reaches_b("снова вместе"));

  EXPECT_EQ(a.stop(SIGTERM), 0);
  EXPECT_EQ(b.stop(SIGTERM), 0);
}

TEST(DriverProgram, SignalsEndItWithCodeZero) {
  DeviceService service;
  ASSERT_TRUE(service.start_result());
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // A new process for each signal, with the service shared between them.
    DriverProcess driver({}, service.base_url());
    ASSERT_TRUE(driver.read_announcement()) << driver.line();
    // Events clients and keep-alive connections do not hold it up.
    EventsClient events(driver.port(), driver.token());
    EXPECT_FALSE(events.handshake());
    asio::io_context io;
    tcp::socket idle(io);
    // This socket never sends a request and is still open, like the events client, when the signal
    // arrives.
    idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), driver.port()));

    EXPECT_EQ(driver.stop(signal_number), 0);
    // Whoever starts the driver may read one line and stop, so nothing more may follow on standard
    // output, not even while it ends.
    EXPECT_EQ(driver.read_out(), "") << "nothing after the first line";
  }
}

// Needs a throw-away keyring: run under tests/support/with_secret_service.sh.
TEST(DriverProgram, SystemStoreRestoresTheStoredSession) {
  // The test writes a session to the keyring and clears it afterwards, which would destroy a real
  // stored session, so it runs only when asked for.
  if (!std::getenv("LINDEVAR_SECRET_SERVICE_TESTS")) GTEST_SKIP() << "no throw-away Secret Service";
  platform::SecretServiceStore keyring;
  session::DeviceSession trusted;
  trusted.group_id = "group-1";
  trusted.device_id = "device-1";
  trusted.secret = std::string(43, 's');
  ASSERT_TRUE(session::persist_session(keyring, trusted));
  // Clears the stored session however the test ends. It refers to the keyring, which is declared
  // earlier and so outlives it.
  struct Cleanup {
    platform::SecretServiceStore& keyring;
    ~Cleanup() { (void)session::clear_stored_session(keyring); }
  } cleanup{keyring};

  DeviceService service;
  ASSERT_TRUE(service.start_result());
  struct Case {
    std::vector<std::string> args;
    std::string state;
  };
  // The stored session is present in both cases: the system store has to find it, and the memory
  // store has to start fresh in spite of it.
  const Case cases[] = {
      {{"--store", "system"},
       R"({"status":"trusted","platform":"windows","groupId":"group-1","deviceId":"device-1","clipboardWatching":false})"},
      {{"--store", "memory"}, std::string(kFreshState)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    DriverProcess driver(c.args, service.base_url());
    ASSERT_TRUE(driver.read_announcement()) << driver.line() << driver.read_err();
    auto answer = send(driver.port(), {.target = "/invoke/state", .token = driver.token()});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, c.state);
    // Stopped inside the loop, so one program has ended before the next one starts.
    EXPECT_EQ(driver.stop(SIGTERM), 0);
  }
}

TEST(DriverProgram, BadArgumentsGiveUsageAndCodeTwo) {
  // Options without their value, an unknown store, a port that is no number, 65536, which is one
  // more than the highest port, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--store"}, {"--store", "file"}, {"--port"}, {"--port", "x"}, {"--port", "65536"}, {"--verbose"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    DriverProcess driver(args, "http://127.0.0.1:1");
    ASSERT_TRUE(driver.spawned());
    auto err = driver.read_err();
    // No signal is sent: the program has to end by itself, with a code that differs from the 0 of
    // a normal end.
    EXPECT_EQ(driver.reap(), 2);
    EXPECT_NE(err.find("usage: lindevar-driver"), std::string::npos) << err;
    // Without an announcement on standard output, a caller waiting for that line cannot take the
    // failed start for a running driver.
    EXPECT_EQ(driver.read_out(), "");
  }
}

}  // namespace
}  // namespace lindevar::testing
