// The driver's server in this process, in front of a HeadlessShell with small fake commands, so
// tests can hold answers back and emit events at will.
#include "support/driver/driver_server.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"
#include "support/driver/test_clients.hpp"

namespace lindevar::testing {
namespace {

using namespace driver_test;
using shell::Json;

TEST(SameToken, ComparesWholeTexts) {
  struct Case {
    std::string_view given;
    bool same;
  };
  const Case cases[] = {
      {"abcdef", true}, {"abcdeF", false}, {"abcde", false}, {"abcdefg", false}, {"", false}, {"bbcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(same_token(c.given, "abcdef"), c.same);
  }
  EXPECT_TRUE(same_token("", ""));
}

class DriverServerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view token = "test-token";

  // "emit" emits args.count "tick" events from the run time, then answers; "hold" keeps its
  // responder for the test to answer.
  void SetUp() override {
    shell::ShellCallbacks callbacks;
    callbacks.dispatch = [this](const shell::AppHandlePtr& app, shell::Invocation call) {
      if (call.command == "emit") {
        boost::asio::post(app->executor(), [app, call = std::move(call)] {
          const int count = call.args.value("count", 0);
          for (int n = 0; n < count; ++n) (void)app->emit("tick", Json{{"n", n}});
          call.responder->resolve(Json(count));
        });
        return true;
      }
      if (call.command == "hold") {
        std::lock_guard lock(mutex);
        held.push_back(call.responder);
        held_changed.notify_all();
        return true;
      }
      return false;
    };
    shell = shell::HeadlessShell::create(std::move(callbacks), runtime.executor());
    ASSERT_TRUE(shell->start());
    server = make_driver_server(runtime.executor(), shell, std::string(token));
    auto bound = server->listen(0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
    shell->set_event_listener([weak = std::weak_ptr(server)](const std::string& event, const Json& payload) {
      if (auto s = weak.lock()) s->publish(event, payload);
    });
    server->start();
  }

  void TearDown() override {
    if (server) server->stop(limit);
  }

  std::optional<HttpAnswer> invoke(const std::string& command, const std::string& body = "") {
    return send(port, {.target = "/invoke/" + command, .token = std::string(token), .body = body});
  }

  std::shared_ptr<shell::Responder> wait_held(std::size_t index) {
    std::unique_lock lock(mutex);
    if (!held_changed.wait_for(lock, limit, [&] { return held.size() > index; })) return nullptr;
    return held[index];
  }

  runtime::Runtime runtime{4};
  std::shared_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<DriverServer> server;
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable held_changed;
  std::vector<std::shared_ptr<shell::Responder>> held;
};

TEST_F(DriverServerTest, EveryClientGetsEveryEventInEmissionOrder) {
  EventsClient first(port, std::string(token));
  EventsClient second(port, std::string(token));
  ASSERT_FALSE(first.handshake());
  ASSERT_FALSE(second.handshake());

  constexpr int count = 100;
  auto answer = invoke("emit", R"({"count": 100})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "100");

  for (auto* client : {&first, &second}) {
    for (int n = 0; n < count; ++n) {
      auto frame = client->next();
      ASSERT_TRUE(frame) << "event " << n;
      EXPECT_EQ(*frame, R"({"event":"tick","payload":{"n":)" + std::to_string(n) + "}}");
    }
  }

  // A client that leaves does not disturb the others.
  EXPECT_FALSE(first.close());
  ASSERT_TRUE(invoke("emit", R"({"count": 1})"));
  EXPECT_EQ(second.next(), R"({"event":"tick","payload":{"n":0}})");
}

TEST_F(DriverServerTest, AnAnswerHeldBackDoesNotHoldOtherConnections) {
  std::optional<HttpAnswer> held_answer;
  std::jthread caller([&] { held_answer = invoke("hold"); });
  auto responder = wait_held(0);
  ASSERT_NE(responder, nullptr);

  // Meanwhile other connections are served, including other held calls.
  auto unknown = invoke("no_such_command");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400u);
  EXPECT_EQ(unknown->body, R"("Command no_such_command not found")");

  // Answered from a thread that is neither the run time's nor the main thread.
  responder->reject(Json{{"code", "X"}});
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
  responder->resolve(Json{{"text", "привет"}, {"n", nullptr}});
  caller.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->body, R"({"text":"привет","n":null})");
}

}  // namespace
}  // namespace lindevar::testing
