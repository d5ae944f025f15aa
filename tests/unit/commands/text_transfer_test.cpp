/*
 * Checks the body of a text send and the rule for repeating one. A send that fails leaves its body
 * in a single slot in the state, next to a fingerprint of the call. The next send with the same
 * fingerprint puts out that body again, byte for byte, and a success empties the slot. The tests
 * see this from outside by comparing the recorded request bodies, mostly through captureId, which
 * is new for each new body.
 */
#include "runtime/sleep.hpp"
#include "unit/commands/commands_fixture.hpp"
#include "util/time.hpp"

namespace lindevar::testing {
namespace {

constexpr const char* kCreated = R"({"serverTime":"2030-01-01T00:00:00Z","data":{"id":"t1","kind":"text"}})";

class SendTextTest : public CommandsTest {
 protected:
  // The tests here start from a trusted session, and those that need another one replace it.
  void SetUp() override {
    CommandsTest::SetUp();
    set_session(trusted());
  }
  // The body of the request at `index`, as sent.
  std::string body(std::size_t index) {
    const auto requests = http_->requests();
    return index < requests.size() && requests[index].body ? *requests[index].body : "";
  }
  // A missing request gives an empty text, which the parser rejects with an exception, so the test
  // fails there.
  json::Json parsed(std::size_t index) { return json::Json::parse(body(index)); }
  // False means that the command ran and failed. A call the shell refused is reported by the
  // expectation as well.
  bool send(json::Json args) {
    auto answer = call("send_text", std::move(args));
    EXPECT_TRUE(answer);
    return answer && answer->ok;
  }
};

TEST_F(SendTextTest, BodyFieldsInByteOrder) {
  http_->push({201, {}, kCreated});
  auto answer = call("send_text", {{"text", "Привет"}, {"ttlSeconds", 300}});
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["id"], "t1");
  const auto sent = parsed(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  // The full list is compared, so an extra field fails the test as much as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"captureId", "capturedAt", "source", "text", "ttlSeconds"}));
  EXPECT_EQ(sent["captureId"].get<std::string>().size(), 36u);
  EXPECT_EQ(sent["source"], "manual");
  EXPECT_EQ(sent["text"], "Привет");
  EXPECT_EQ(sent["ttlSeconds"], 300);
  const auto captured = sent["capturedAt"].get<std::string>();
  EXPECT_TRUE(captured.ends_with("Z")) << captured;
  EXPECT_TRUE(util::parse_rfc3339(captured)) << captured;
  const auto request = http_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://devices.example/v1/transfers/text");
}

// An empty text and a lifetime of 0 are real values and go out unchanged. The default of 900 is
// filled in when ttlSeconds is absent or null.
TEST_F(SendTextTest, DefaultsAndEdgeValuesAreSentAsGiven) {
  http_->push({201, {}, kCreated});
  ASSERT_TRUE(send({{"text", ""}, {"ttlSeconds", 0}}));
  EXPECT_EQ(parsed(0)["text"], "");
  EXPECT_EQ(parsed(0)["ttlSeconds"], 0);
  http_->push({201, {}, kCreated});
  ASSERT_TRUE(send({{"text", "x"}, {"ttlSeconds", nullptr}}));
  EXPECT_EQ(parsed(1)["ttlSeconds"], 900);
  http_->push({201, {}, kCreated});
  ASSERT_TRUE(send({{"text", "x"}}));
  EXPECT_EQ(parsed(2)["ttlSeconds"], 900);
}

TEST_F(SendTextTest, FailedSendIsSentAgainUnchangedUntilItSucceeds) {
  http_->push({.failure = "connection refused"});
  EXPECT_FALSE(send({{"text", "abc"}, {"ttlSeconds", 900}}));
  // The slot is read under its lock. If nothing was kept, the text "(empty)" has the wrong length
  // and shows up in the failure message.
  const auto kept = run([&]() -> boost::asio::awaitable<std::string> {
    auto slot = co_await state_->pending_text_send.lock();
    co_return *slot ? (*slot)->fingerprint : std::string("(empty)");
  }());
  EXPECT_EQ(kept.size(), 64u) << "a digest: " << kept;
  EXPECT_EQ(kept.find("s3cr3t"), std::string::npos) << "the secret is not kept in the clear";
  // An error answer from the service keeps the body just as a lost connection does.
  http_->push({503, {}, R"({"error":{"code":"UNAVAILABLE","message":"later"}})"});
  EXPECT_FALSE(send({{"text", "abc"}, {"ttlSeconds", 900}}));
  http_->push({201, {}, kCreated});
  EXPECT_TRUE(send({{"text", "abc"}, {"ttlSeconds", 900}}));
  EXPECT_EQ(body(1), body(0)) << "same captureId and capturedAt";
  EXPECT_EQ(body(2), body(0));
  http_->push({201, {}, kCreated});
  EXPECT_TRUE(send({{"text", "abc"}, {"ttlSeconds", 900}}));
  EXPECT_NE(parsed(3)["captureId"], parsed(0)["captureId"]) << "a success empties the slot";
}

TEST_F(SendTextTest, OnlyTheSameSendReusesTheKeptBody) {
  // Each case: a failed send of "abc"/900, then `between` (failed), then `again`.
  struct Case {
    const char* name;
    std::optional<json::Json> between;
    json::Json again;
    // Runs after the failed sends and just before the last one. Null means that nothing happens in
    // between.
    std::function<void()> meanwhile;
    bool reuses;
  };
  // There is one slot, so a failed send of "other" pushes out "abc", and the next "abc" is a new
  // send. The fingerprint covers the arguments as given: an absent ttl is sent as 900 and still
  // differs from an explicit 900. It also covers the secret, so a body kept under an earlier
  // pairing is not sent again.
  const Case cases[] = {
      {"same text and ttl", std::nullopt, {{"text", "abc"}, {"ttlSeconds", 900}}, nullptr, true},
      {"another text in between",
       json::Json{{"text", "other"}, {"ttlSeconds", 900}},
       {{"text", "abc"}, {"ttlSeconds", 900}},
       nullptr,
       false},
      {"ttl absent instead of 900", std::nullopt, {{"text", "abc"}}, nullptr, false},
      {"another ttl", std::nullopt, {{"text", "abc"}, {"ttlSeconds", 901}}, nullptr, false},
      {"paired again with a new secret",
       std::nullopt,
       {{"text", "abc"}, {"ttlSeconds", 900}},
       [this] { set_session(trusted("new-secret")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<FakeHttpTransport>();
    install();
    set_session(trusted());
    http_->push({.failure = "down"});
    ASSERT_FALSE(send({{"text", "abc"}, {"ttlSeconds", 900}}));
    // The position of the last request, 1 after a single failure and 2 when another send came in
    // between.
    std::size_t index = 1;
    if (c.between) {
      http_->push({.failure = "down"});
      ASSERT_FALSE(send(*c.between));
      ++index;
    }
    if (c.meanwhile) c.meanwhile();
    http_->push({201, {}, kCreated});
    ASSERT_TRUE(send(c.again));
    // The two ids are equal exactly when the kept body was used again, so the comparison itself is
    // checked against the expected flag.
    EXPECT_EQ(parsed(index)["captureId"] == parsed(0)["captureId"], c.reuses) << body(index);
  }
}

TEST_F(SendTextTest, WithoutASecretNothingIsSentAndTheSlotIsKept) {
  http_->push({.failure = "down"});
  ASSERT_FALSE(send({{"text", "abc"}}));
  // Without a secret the call must be refused before it touches the slot. If it replaced or
  // emptied the slot, the last send would carry a new captureId.
  set_session({});
  auto answer = call("send_text", {{"text", "abc"}});
  ASSERT_TRUE(answer && !answer->ok);
  EXPECT_EQ(answer->value, "DISCONNECTED: Device is not connected");
  EXPECT_EQ(http_->requests().size(), 1u);
  // This is the same secret as before, so the fingerprint matches again.
  set_session(trusted());
  http_->push({201, {}, kCreated});
  ASSERT_TRUE(send({{"text", "abc"}}));
  EXPECT_EQ(body(1), body(0)) << "the kept body survived the refused call";
}

TEST_F(SendTextTest, SendsRunOneAtATime) {
  // Atomic because the answers' coroutines may run on different threads.
  std::atomic<int> in_flight = 0;
  std::atomic<int> most = 0;
  auto counted = [&]() -> boost::asio::awaitable<void> {
    const int now = ++in_flight;
    if (now > most) most = now;
    // Holds the request open long enough for another send to overlap it. If two ran together, the
    // second would count 2 and raise the maximum above 1.
    co_await runtime::sleep(std::chrono::milliseconds(30));
    --in_flight;
  };
  for (int i = 0; i < 3; ++i) http_->push({201, {}, kCreated, std::nullopt, counted});
  // Three concurrent calls through the dispatcher.
  std::vector<std::shared_ptr<std::promise<bool>>> done;
  for (int i = 0; i < 3; ++i) {
    auto finished = std::make_shared<std::promise<bool>>();
    done.push_back(finished);
    // The callback shares ownership of the promise, so an answer that comes after the test has
    // given up still has a promise to set.
    auto responder = std::make_shared<shell::Responder>([finished](bool ok, json::Json) { finished->set_value(ok); });
    ASSERT_TRUE(commands::dispatch_command(
        app_, {"send_text", {{"text", std::to_string(i)}}, "main", std::move(responder)}));
  }
  // Each wait has a limit, so a send that never gets its turn fails the test and does not hang it.
  for (auto& finished : done) {
    auto outcome = finished->get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
  }
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace lindevar::testing
