/*
 * Checks the commands that turn into a single request to the device service: the method, URL, body
 * and headers sent, and how the service's answer becomes the command's result. Most tests put a
 * session with a secret in place, queue an answer and then call the command, in that order, since
 * the command runs as soon as it is dispatched. The refusal tests queue nothing and end by
 * requiring that the transport saw no request at all.
 */
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {
namespace {

// The result is expected to be the data member alone, so serverTime is there to show that the
// envelope is taken off.
constexpr const char* kOk = R"({"serverTime":"2030-01-01T00:00:00Z","data":{"answer":[1,"x"]}})";

// HTTP header names ignore case, so the match does too. The sizes are compared first because this
// form of std::equal reads as many characters from the second range as the first one has. A
// missing header gives nullopt, which differs from an empty value.
std::optional<std::string> header(const network::HttpRequest& request, std::string_view name) {
  for (const auto& h : request.headers)
    if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(),
                                                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return h.value;
  return std::nullopt;
}

struct Case {
  const char* command;
  json::Json args;
  const char* method;
  const char* target;               // after the base URL
  // No body and an empty body are different here: nullopt means that the request carries none.
  std::optional<std::string> body;  // bytes as sent
  bool data;                        // the answer's data is the result (else null)
};

// A null cursor counts as a missing one and gives no query, while an empty cursor is still sent as
// "?cursor=". Text in a URL is percent-encoded byte by byte in UTF-8, so a space becomes %20, a
// slash %2F and é the two bytes %C3%A9. Names travel in the JSON body with their outer spaces
// kept.
TEST_F(CommandsTest, OneRequestCommandsTable) {
  set_session(trusted());
  const Case cases[] = {
      {"get_feed", json::Json::object(), "GET", "/v1/feed", std::nullopt, true},
      {"get_feed", {{"cursor", nullptr}}, "GET", "/v1/feed", std::nullopt, true},
      {"get_feed", {{"cursor", ""}}, "GET", "/v1/feed?cursor=", std::nullopt, true},
      {"get_feed",
       {{"cursor", "a&b=c#d?e f/é"}},
       "GET",
       "/v1/feed?cursor=a%26b%3Dc%23d%3Fe%20f%2F%C3%A9",
       std::nullopt,
       true},
      {"rename_self", {{"name", "  Ноутбук "}}, "PATCH", "/v1/devices/self", R"({"name":"  Ноутбук "})", true},
      {"rename_self", {{"name", ""}}, "PATCH", "/v1/devices/self", R"({"name":""})", true},
      {"revoke_device", {{"id", "d-1"}}, "DELETE", "/v1/devices/d-1", std::nullopt, false},
      {"revoke_device", {{"id", "a/b?c"}}, "DELETE", "/v1/devices/a%2Fb%3Fc", std::nullopt, false},
      {"reject_pairing", {{"id", "p 1"}}, "POST", "/v1/pairing-requests/p%201/reject", std::nullopt, false},
      {"approve_pairing", {{"id", "p1"}}, "POST", "/v1/pairing-requests/p1/approve", std::nullopt, true},
      {"list_pending_pairings", json::Json::object(), "GET", "/v1/pairing-requests", std::nullopt, true},
      {"cancel_invite", json::Json::object(), "DELETE", "/v1/invites", std::nullopt, false},
      {"issue_invite", json::Json::object(), "POST", "/v1/invites", std::nullopt, true},
      {"list_devices", json::Json::object(), "GET", "/v1/devices", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    http_->push({200, {}, kOk});
    // The transport keeps the requests of earlier rows, so each row checks that the total grew by
    // exactly one and then looks at the last.
    const auto before = http_->requests().size();
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << "known command";
    ASSERT_TRUE(answer->ok) << answer->value.dump();
    // Each row gets the same answer with data in it, so a null result shows that the command
    // dropped the data, not that there was none.
    EXPECT_EQ(answer->value, c.data ? json::Json::parse(R"({"answer":[1,"x"]})") : json::Json(nullptr));
    const auto requests = http_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.url, std::string("https://devices.example") + c.target);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(header(sent, "Content-Type").has_value(), c.body.has_value()) << "a content type only with a body";
    EXPECT_EQ(header(sent, "Authorization"), "Bearer s3cr3t");
  }
}

// These four return data on a 200. A 204 has no body and so no envelope to parse, and must give
// null instead of a parse error.
TEST_F(CommandsTest, OneRequestCommandsAnswer204WithNull) {
  set_session(trusted());
  for (const char* command : {"list_devices", "issue_invite", "get_feed", "list_pending_pairings"}) {
    http_->push({204, {}, ""});
    auto answer = call(command);
    ASSERT_TRUE(answer && answer->ok) << command;
    EXPECT_EQ(answer->value, json::Json(nullptr)) << command;
  }
}

TEST_F(CommandsTest, OneRequestCommandsPassErrorsOnUnchanged) {
  set_session(trusted());
  http_->push({429, {}, R"({"error":{"code":"RATE_LIMITED","message":"Slow down","retryAfterSeconds":7}})"});
  auto limited = call("issue_invite");
  ASSERT_TRUE(limited && !limited->ok);
  // The text is built from the code, the message and the wait: retryAfterSeconds 7 becomes "(retry
  // in 7s)". The HTTP status 429 does not appear in it.
  EXPECT_EQ(limited->value, "RATE_LIMITED: Slow down (retry in 7s)");

  // A command whose data is dropped still fails on an answer that is no envelope.
  http_->push({200, {}, "not json"});
  auto broken = call("cancel_invite");
  ASSERT_TRUE(broken && !broken->ok);
  // Only the prefix is fixed, so the detail after it may change without breaking this test.
  EXPECT_TRUE(broken->value.get<std::string>().starts_with("INVALID_RESPONSE: ")) << broken->value;
}

// No session is set, so the state has no secret. The arguments are valid, which leaves the missing
// secret as the only reason to refuse.
TEST_F(CommandsTest, WithoutASecretNoCommandSendsAnything) {
  for (auto [command, args] : std::initializer_list<std::pair<const char*, json::Json>>{
           {"get_feed", json::Json::object()},
           {"rename_self", {{"name", "n"}}},
           {"revoke_device", {{"id", "d"}}},
           {"reject_pairing", {{"id", "p"}}},
           {"approve_pairing", {{"id", "p"}}},
           {"list_pending_pairings", json::Json::object()},
           {"cancel_invite", json::Json::object()},
           {"issue_invite", json::Json::object()},
           {"list_devices", json::Json::object()},
           {"pairing_status", json::Json::object()},
       }) {
    auto answer = call(command, args);
    ASSERT_TRUE(answer) << command;
    EXPECT_FALSE(answer->ok) << command;
    EXPECT_EQ(answer->value, "DISCONNECTED: Device is not connected") << command;
  }
  // Checked once after the loop, so it covers all ten commands.
  EXPECT_TRUE(http_->requests().empty());
}

// A secret is present, so each refusal comes from the argument itself. The ids "." and ".." are
// refused because percent-encoding leaves dots as they are, and URL normalization would drop such
// a path segment or climb out of it. A missing, null or numeric id gives the same message, and a
// cursor may be null but not a number.
TEST_F(CommandsTest, BadIdsAndArgumentsAreRefusedBeforeSending) {
  set_session(trusted());
  struct Refusal {
    const char* command;
    json::Json args;
    const char* starts_with;
  };
  const Refusal cases[] = {
      {"revoke_device", {{"id", "."}}, "INVALID_ARGUMENT: "},
      {"approve_pairing", {{"id", ".."}}, "INVALID_ARGUMENT: "},
      {"reject_pairing", {{"id", ".."}}, "INVALID_ARGUMENT: "},
      {"revoke_device", {{"id", nullptr}}, "invalid args `id` for command `revoke_device`"},
      {"revoke_device", {{"id", 5}}, "invalid args `id` for command `revoke_device`"},
      {"revoke_device", json::Json::object(), "invalid args `id` for command `revoke_device`"},
      {"rename_self", {{"name", nullptr}}, "invalid args `name` for command `rename_self`"},
      {"get_feed", {{"cursor", 3}}, "invalid args `cursor` for command `get_feed`"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    ASSERT_FALSE(answer->ok) << c.command << " " << c.args.dump();
    EXPECT_TRUE(answer->value.get<std::string>().starts_with(c.starts_with)) << answer->value;
  }
  EXPECT_TRUE(http_->requests().empty());
}

}  // namespace
}  // namespace lindevar::testing
