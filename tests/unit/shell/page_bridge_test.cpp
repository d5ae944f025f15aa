#include "shell/page_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/access/access_control.hpp"
#include "unit/shell/bridge_support.hpp"

namespace lindevar::shell {
namespace {

using ::testing::UnorderedElementsAre;

const Json state_value = Json::parse(R"({"phase":"idle","devices":[1,2]})");
constexpr const char* app_error = "SESSION_CLOSED: the session is closed";

// The program's error texts start with an upper-case code; the shell's own must never look like one.
bool looks_like_app_error(const Json& value) {
  return value.is_string() && std::regex_search(value.get<std::string>(), std::regex("^[A-Z_]+:"));
}

std::string invoke_text(const std::string& id, const std::string& cmd, const std::string& args = "") {
  std::string text = R"({"kind":"invoke","id":)" + id + R"(,"cmd":)" + Json(cmd).dump();
  if (!args.empty()) text += R"(,"args":)" + args;
  return text + "}";
}

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto access = real_access();
    ASSERT_TRUE(access.has_value()) << access.error();
    bridge_ = make_bridge(*access, "main");
  }

  std::unique_ptr<PageBridge> make_bridge(std::shared_ptr<const AccessChecker> access, std::string label) {
    return std::make_unique<PageBridge>(
        std::move(access), std::move(label),
        [this](const AppHandlePtr& app, Invocation invocation) { return dispatch(app, std::move(invocation)); },
        [this](Json message) {
          std::lock_guard lock(mutex_);
          delivered_.push_back(std::move(message));
        });
  }

  // Recognises a fixed set of names; records every call, recognised or not.
  bool dispatch(const AppHandlePtr& app, Invocation invocation) {
    apps_.push_back(app);
    calls_.push_back(invocation);
    const std::string& command = invocation.command;
    Responder& responder = *invocation.responder;
    if (command == "state") {
      responder.resolve(state_value);
    } else if (command == "fail") {
      responder.reject(Json(app_error));
    } else if (command == "throws") {
      throw std::runtime_error("broken");
    } else if (command == "answer_then_throw") {
      responder.resolve(Json(1));
      throw std::runtime_error("broken after answering");
    } else if (command == "answer_then_false") {
      responder.resolve(Json(2));
      return false;
    } else if (command != "later") {  // "later" is answered by the test through calls_
      return false;
    }
    return true;
  }

  void send(std::string_view text, bool local = true) { bridge_->on_message(app_, text, local); }

  std::vector<Json> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // The one answer delivered since the last call; a null Json (and a failure) otherwise.
  Json take_answer() {
    std::vector<Json> all;
    {
      std::lock_guard lock(mutex_);
      all = std::exchange(delivered_, {});
    }
    EXPECT_EQ(all.size(), 1u);
    return all.size() == 1 ? all.front() : Json();
  }

  static void expect_answer(const Json& message, const Json& id, bool ok, const Json& value) {
    ASSERT_TRUE(message.is_object()) << message;
    EXPECT_EQ(message.size(), 4u) << message;
    EXPECT_EQ(message.value("kind", Json()), "answer") << message;
    ASSERT_TRUE(message.contains("id")) << message;
    EXPECT_EQ(message["id"], id) << message;
    EXPECT_EQ(message["id"].is_number_float(), id.is_number_float()) << message;
    EXPECT_EQ(message.value("ok", Json()), ok) << message;
    EXPECT_EQ(message.value("value", Json("<missing>")), value) << message;
  }

  // A refusal by the shell itself: one rejected answer carrying a text that is not an app error.
  Json expect_shell_refusal(const Json& id) {
    Json message = take_answer();
    EXPECT_EQ(message.value("kind", Json()), "answer") << message;
    EXPECT_EQ(message.value("id", Json()), id) << message;
    EXPECT_EQ(message.value("ok", Json()), false) << message;
    const Json value = message.value("value", Json());
    EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << message;
    EXPECT_FALSE(looks_like_app_error(value)) << message;
    return value;
  }

  // Subscribes and returns the subscription id the page was given.
  std::uint64_t listen(const std::string& event, std::uint64_t handler) {
    Json args{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}};
    send(invoke_text("90", "plugin:event|listen", args.dump()));
    Json message = take_answer();
    EXPECT_EQ(message.value("ok", Json()), true) << message;
    const Json id = message.value("value", Json());
    EXPECT_TRUE(id.is_number_unsigned()) << message;
    return id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
  }

  static Json event_message(std::uint64_t handler, const std::string& event, std::uint64_t id, const Json& payload) {
    return Json{
        {"kind", "event"}, {"handler", handler}, {"event", {{"event", event}, {"id", id}, {"payload", payload}}}};
  }

  const AppHandlePtr app_ = std::make_shared<FakeApp>();
  std::mutex mutex_;
  std::vector<Json> delivered_;  // declared before calls_: dropped responders still answer into it
  std::vector<AppHandlePtr> apps_;
  std::vector<Invocation> calls_;
  std::unique_ptr<PageBridge> bridge_;
};

TEST_F(PageBridgeTest, MalformedMessagesGetNoAnswer) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> cases = {
      "",
      "not json",
      R"({"kind":"invoke","id":1,"cmd":"state")",
      R"([{"kind":"invoke","id":1,"cmd":"state"}])",
      R"("invoke")",
      "42",
      "null",
      R"({"id":1,"cmd":"state"})",
      R"({"kind":"answer","id":1,"cmd":"state"})",
      R"({"kind":"Invoke","id":1,"cmd":"state"})",
      R"({"kind":1,"id":1,"cmd":"state"})",
      R"({"kind":null,"id":1,"cmd":"state"})",
      R"({"kind":"invoke","cmd":"state"})",
      R"({"kind":"invoke","id":"1","cmd":"state"})",
      R"({"kind":"invoke","id":null,"cmd":"state"})",
      R"({"kind":"invoke","id":true,"cmd":"state"})",
      R"({"kind":"invoke","id":[1],"cmd":"state"})",
      R"({"kind":"invoke","id":{},"cmd":"state"})",
      R"({"kind":"invoke","id":1,"cmd":"state"} x)",
      R"({"kind":"invoke","id":1,"cmd":"state"}{"kind":"invoke","id":2,"cmd":"state"})",
      R"({"kind":"invoke","id":1,"cmd":"state",})",
      R"({"kind":"invoke","id":1,"cmd":"state"} // note)",
      "\xEF\xBB\xBF{\"kind\":\"invoke\",\"id\":1,\"cmd\":\"state\"}",
      "{\"kind\":\"invoke\",\"id\":1,\"cmd\":\"st\xFF"
      "ate\"}",
      R"({"kind":"invoke","id":1,"cmd":"state","args":{"deep":)" + deep + "}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    send(text);
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(PageBridgeTest, AppCommandReachesDispatcherAndItsAnswerCarriesTheId) {
  const std::vector<std::string> ids = {"7", "0", "1.5", "-3", "1e2", "18446744073709551615"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    calls_.clear();
    apps_.clear();
    send(" \n" + invoke_text(id, "state", R"({"a":[1,"x"],"b":{"c":null}})") + "\t\r\n");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].command, "state");
    EXPECT_EQ(calls_[0].args, Json::parse(R"({"a":[1,"x"],"b":{"c":null}})"));
    EXPECT_EQ(calls_[0].window_label, "main");
    EXPECT_EQ(apps_[0], app_);
    expect_answer(take_answer(), Json::parse(id), true, state_value);
  }
}

TEST_F(PageBridgeTest, AppRejectionCarriesTheTextItself) {
  send(invoke_text("4", "fail"));
  ASSERT_EQ(calls_.size(), 1u);
  expect_answer(take_answer(), Json(4), false, Json(app_error));
}

TEST_F(PageBridgeTest, AbsentOrNullArgsBecomeAnEmptyObject) {
  const std::vector<std::string> cases = {
      R"({"kind":"invoke","id":1,"cmd":"state"})",
      R"({"kind":"invoke","id":1,"cmd":"state","args":null})",
      R"({"kind":"invoke","id":1,"cmd":"state","args":{}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    calls_.clear();
    send(text);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(calls_[0].args.is_object());
    EXPECT_TRUE(calls_[0].args.empty());
    expect_answer(take_answer(), Json(1), true, state_value);
  }
}

TEST_F(PageBridgeTest, ArgsThatAreNotAnObjectAreRejected) {
  for (const std::string args : {"[]", "[1]", R"("x")", "5", "true", "false"}) {
    for (const std::string cmd : {"state", "plugin:event|listen"}) {
      SCOPED_TRACE(cmd + " " + args);
      send(invoke_text("3", cmd, args));
      expect_shell_refusal(Json(3));
      EXPECT_TRUE(calls_.empty());
    }
  }
}

TEST_F(PageBridgeTest, MissingOrUnknownCommandIsNotFound) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"invoke","id":5,"args":{}})", "Command  not found"},
      {R"({"kind":"invoke","id":5})", "Command  not found"},
      {invoke_text("5", ""), "Command  not found"},
      {invoke_text("5", "nope"), "Command nope not found"},
      {invoke_text("5", "State"), "Command State not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    send(c.text);
    expect_answer(take_answer(), Json(5), false, Json(c.expected));
  }
}

TEST_F(PageBridgeTest, PageOutsideTheApplicationIsRefusedEverything) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"state", ""},
      {"fail", ""},
      {"nope", ""},
      {"SESSION_CLOSED: forged", ""},
      {"plugin:event|listen", R"({"event":"x","target":{"kind":"Any"},"handler":1})"},
      {"plugin:event|unlisten", R"({"event":"x","eventId":1})"},
      {"plugin:window|title", ""},
      {"plugin:window|close", ""},
  };
  for (const auto& [cmd, args] : cases) {
    SCOPED_TRACE(cmd);
    send(invoke_text("8", cmd, args), /*local=*/false);
    expect_shell_refusal(Json(8));
    EXPECT_TRUE(calls_.empty());
  }
  EXPECT_TRUE(bridge_->event_messages("x", Json()).empty());
}

TEST_F(PageBridgeTest, PluginCommandsOutsideTheGrantOrUnofferedNeverReachTheDispatcher) {
  for (const std::string cmd : {"plugin:window|close", "plugin:app|exit", "plugin:webview|create_webview",
                                "plugin:device-platform|store_secret", "plugin:event|Listen", "plugin:window|title"}) {
    SCOPED_TRACE(cmd);
    send(invoke_text("9", cmd, "{}"));
    expect_shell_refusal(Json(9));
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(PageBridgeTest, ListenDeliversMatchingEventsUntilUnlistened) {
  const std::uint64_t max_handler = UINT64_MAX;
  const std::uint64_t x1 = listen("x", 5);
  const std::uint64_t x2 = listen("x", max_handler);
  const std::uint64_t y = listen("y", 0);
  EXPECT_EQ((std::set<std::uint64_t>{x1, x2, y}).size(), 3u);
  EXPECT_TRUE(calls_.empty());

  const Json payload = Json::parse(R"({"text":"hi","n":[1,2]})");
  EXPECT_THAT(bridge_->event_messages("x", payload),
              UnorderedElementsAre(event_message(5, "x", x1, payload), event_message(max_handler, "x", x2, payload)));
  EXPECT_THAT(bridge_->event_messages("y", Json()), UnorderedElementsAre(event_message(0, "y", y, Json())));
  EXPECT_TRUE(bridge_->event_messages("z", payload).empty());
  EXPECT_TRUE(bridge_->event_messages("X", payload).empty());
  EXPECT_TRUE(delivered().empty());  // events are handed back, not delivered

  // The wrong event name leaves the subscription in place.
  send(invoke_text("11", "plugin:event|unlisten", Json{{"event", "y"}, {"eventId", x1}}.dump()));
  take_answer();
  EXPECT_EQ(bridge_->event_messages("x", payload).size(), 2u);

  send(invoke_text("12", "plugin:event|unlisten", Json{{"event", "x"}, {"eventId", x1}}.dump()));
  expect_answer(take_answer(), Json(12), true, Json());
  EXPECT_THAT(bridge_->event_messages("x", payload),
              UnorderedElementsAre(event_message(max_handler, "x", x2, payload)));
  EXPECT_EQ(bridge_->event_messages("y", payload).size(), 1u);

  bridge_->reset();
  EXPECT_TRUE(bridge_->event_messages("x", payload).empty());
  EXPECT_TRUE(bridge_->event_messages("y", payload).empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PageBridgeTest, EventCommandArgumentErrorsNameTheKey) {
  struct Case {
    std::string cmd;
    std::string args;
    std::string key;
  };
  const std::string listen = "plugin:event|listen";
  const std::string unlisten = "plugin:event|unlisten";
  const std::vector<Case> cases = {
      {listen, "{}", "event"},
      {listen, R"({"handler":1})", "event"},
      {listen, R"({"event":5,"handler":1})", "event"},
      {listen, R"({"event":"x"})", "handler"},
      {listen, R"({"event":"x","handler":-1})", "handler"},
      {listen, R"({"event":"x","handler":"1"})", "handler"},
      {listen, R"({"event":"x","handler":1.5})", "handler"},
      {listen, R"({"event":"x","handler":null})", "handler"},
      {unlisten, R"({"eventId":1})", "event"},
      {unlisten, R"({"event":"x"})", "eventId"},
      {unlisten, R"({"event":"x","eventId":"1"})", "eventId"},
      {unlisten, R"({"event":"x","eventId":-2})", "eventId"},
  };
  const std::uint64_t kept = this->listen("x", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    send(invoke_text("6", c.cmd, c.args));
    const Json text = expect_shell_refusal(Json(6));
    const std::string prefix = "invalid args `" + c.key + "` for command `" + c.cmd + "`: ";
    EXPECT_EQ(text.get<std::string>().rfind(prefix, 0), 0u) << text;
    EXPECT_THAT(bridge_->event_messages("x", Json()), UnorderedElementsAre(event_message(1, "x", kept, Json())));
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PageBridgeTest, DispatcherFaultsAnswerExactlyOnce) {
  struct Case {
    std::string cmd;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"throws", false}, {"answer_then_throw", true}, {"answer_then_false", true}}) {
    SCOPED_TRACE(c.cmd);
    send(invoke_text("2", c.cmd));
    const Json message = take_answer();
    EXPECT_EQ(message.value("id", Json()), 2) << message;
    EXPECT_EQ(message.value("ok", Json()), c.ok) << message;
    if (!c.ok) {
      EXPECT_TRUE(message["value"].is_string()) << message;
      EXPECT_FALSE(looks_like_app_error(message["value"])) << message;
    }
  }
}

TEST_F(PageBridgeTest, LaterAnswersKeepTheirOwnIdsAndADroppedCallIsRejected) {
  send(invoke_text("21", "later"));
  send(invoke_text("22", "later"));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(delivered().empty());

  std::thread([&] { calls_[1].responder->resolve(Json("second")); }).join();
  expect_answer(take_answer(), Json(22), true, Json("second"));

  // The bridge keeps no responder of its own: dropping the dispatcher's copy answers the page.
  calls_.clear();
  const Json message = take_answer();
  EXPECT_EQ(message.value("id", Json()), 21) << message;
  EXPECT_EQ(message.value("ok", Json()), false) << message;
}

TEST_F(PageBridgeTest, CallsCarryTheBridgesOwnWindowLabel) {
  auto access = real_access();
  ASSERT_TRUE(access.has_value()) << access.error();
  bridge_ = make_bridge(*access, "other");

  send(invoke_text("1", "state"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].window_label, "other");
  expect_answer(take_answer(), Json(1), true, state_value);

  // The event commands are granted to the main window only.
  send(invoke_text("2", "plugin:event|listen", R"({"event":"x","target":{"kind":"Any"},"handler":1})"));
  expect_shell_refusal(Json(2));
  EXPECT_TRUE(bridge_->event_messages("x", Json()).empty());
}

}  // namespace
}  // namespace lindevar::shell
