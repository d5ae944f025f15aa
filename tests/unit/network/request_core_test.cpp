#include <gtest/gtest.h>

#include "network/api_client.hpp"
#include "support/fake_http_transport.hpp"
#include "support/run_sync.hpp"
#include "unit/network/request_core_checks.hpp"

namespace lindevar::network {
namespace {

using testing::FakeHttpTransport;
using testing::run_sync;

class RequestCore : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{2};
  std::shared_ptr<FakeHttpTransport> fake_ = std::make_shared<FakeHttpTransport>();
  ApiClient api_ = new_api_client("https://devices.example/devices-api//", fake_);

  Result<json::Json> send(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt,
                          std::string token = "secret") {
    return run_sync(runtime_, send_api_request(ApiRequest{std::move(method), std::move(path), std::move(body),
                                                          std::move(token), api_}));
  }
  util::Duration offset() { return run_sync(runtime_, api_.clock->offset()); }
};

TEST_F(RequestCore, EachAnswerBecomesDataOrOneErrorText) {
  for (const auto& c : testing::answer_cases()) {
    api_ = new_api_client("https://devices.example", fake_);
    fake_->push({c.status, {}, c.body});
    testing::expect_answer(c, send("GET", "/v1/feed"));
    EXPECT_EQ(offset() != util::Duration{}, c.moves_clock) << c.name;
  }
}

TEST_F(RequestCore, RequestCarriesBearerTokenAndSortedCompactBody) {
  fake_->push({204, {}, ""});
  ASSERT_TRUE(send("POST", "/v1/transfers/text", nlohmann::json{{"text", "hi"}, {"captureId", "c"}, {"Z", 1}}));
  fake_->push({204, {}, ""});
  ASSERT_TRUE(send("DELETE", "/v1/devices/d1"));
  fake_->push({204, {}, ""});
  ASSERT_TRUE(send("PATCH", "/v1/devices/self", nlohmann::json(nullptr)));

  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // One '/' between base and path: the base lost its trailing slashes.
  EXPECT_EQ(requests[0].url, "https://devices.example/devices-api/v1/transfers/text");
  EXPECT_EQ(requests[0].method, "POST");
  ASSERT_TRUE(requests[0].body);
  EXPECT_EQ(*requests[0].body, R"({"Z":1,"captureId":"c","text":"hi"})");
  ASSERT_EQ(requests[0].headers.size(), 2u);
  EXPECT_EQ(requests[0].headers[0].name, "Authorization");
  EXPECT_EQ(requests[0].headers[0].value, "Bearer secret");
  EXPECT_EQ(requests[0].headers[1].name, "Content-Type");
  EXPECT_EQ(requests[0].headers[1].value, "application/json");

  EXPECT_FALSE(requests[1].body) << "a request without body has none";
  ASSERT_EQ(requests[1].headers.size(), 1u) << "and no Content-Type";

  ASSERT_TRUE(requests[2].body);
  EXPECT_EQ(*requests[2].body, "null");
  EXPECT_EQ(requests[2].headers.size(), 2u);
}

TEST_F(RequestCore, ControlCharactersNeverReachTheTransport) {
  struct Case {
    std::string base, path, token;
  } cases[] = {
      {"https://devices.example", "/v1/feed", "tok\r\nX-Injected: 1"},
      {"https://devices.example", "/v1/feed", std::string("tok\0x", 5)},
      {"https://devices.example\n", "/v1/feed", "tok"},
      {"https://devices.example", "/v1/feed\r\nHost: elsewhere", "tok"},
      {"https://devices.example",
       "/v1/fe\x7f"
       "ed",
       "tok"},
  };
  for (const auto& c : cases) {
    api_ = new_api_client(c.base, fake_);
    auto result = send("GET", c.path, std::nullopt, c.token);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("NETWORK_UNAVAILABLE: ")) << result.error();
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(RequestCore, TransportFailureIsNetworkUnavailable) {
  fake_->push({.failure = "error sending request for url (https://x/v1/feed): Connection refused"});
  auto result = send("GET", "/v1/feed");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "NETWORK_UNAVAILABLE: error sending request for url (https://x/v1/feed): Connection refused");
  EXPECT_EQ(offset(), util::Duration{});
}

TEST_F(RequestCore, HttpErrorTextReadsAnAnswerTheCallerReceived) {
  fake_->push({503, {}, R"({"error":{"code":"BUSY_SERVICE","message":"Later","retryAfterSeconds":5}})"});
  fake_->push({503, {}, "down"});
  for (const char* expected : {"BUSY_SERVICE: Later (retry in 5s)", "HTTP_503 Service Unavailable: Request failed"}) {
    auto text = run_sync(runtime_, [&]() -> boost::asio::awaitable<std::string> {
      HttpRequest request{.method = "PUT", .url = "https://x/upload"};
      auto response = co_await fake_->send(std::move(request));
      co_return co_await http_error_text(std::move(*response));
    }());
    EXPECT_EQ(text, expected);
  }
  EXPECT_EQ(offset(), util::Duration{}) << "http_error_text never touches the clock";
}

TEST_F(RequestCore, AnswerAnnouncedLargerThanTheCapFailsWithoutReading) {
  const std::string over = std::to_string(kMaxWholeBodyBytes + 1);
  fake_->push({200, {{"Content-Length", over}}, "{}"});
  auto result = send("GET", "/v1/feed");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "INVALID_RESPONSE: error decoding response body: the answer is larger than 256 MiB");

  fake_->push({500, {{"Content-Length", over}}, R"({"error":{"code":"A","message":"b"}})"});
  auto text = run_sync(runtime_, [&]() -> boost::asio::awaitable<std::string> {
    HttpRequest request{.method = "PUT", .url = "https://x/upload"};
    auto response = co_await fake_->send(std::move(request));
    co_return co_await http_error_text(std::move(*response));
  }());
  EXPECT_EQ(text, "HTTP_500 Internal Server Error: Request failed") << "a body past the cap counts as unreadable";
  EXPECT_EQ(offset(), util::Duration{});
}

// A body of `size` bytes handed out in pieces of an odd size, counting what was pulled and
// noting when it is dropped.
class CountingBody final : public HttpBody {
 public:
  struct Seen {
    std::uint64_t pulled = 0;
    bool dropped = false;
  };
  CountingBody(std::uint64_t size, Seen& seen) : left_(size), seen_(seen) {}
  ~CountingBody() override { seen_.dropped = true; }
  boost::asio::awaitable<Result<std::string>> read_some() override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, (64 << 10) + 1));
    left_ -= n;
    seen_.pulled += n;
    co_return std::string(n, 'x');
  }

 private:
  std::uint64_t left_;
  Seen& seen_;
};

TEST(WholeBody, StopsAtTheCapAndDropsTheTransferAtOnce) {
  const std::uint64_t cap = kMaxWholeBodyBytes;
  const std::string too_large = "error decoding response body: the answer is larger than 256 MiB";
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
    std::uint64_t size;
    std::uint64_t pulled;  // bytes taken from the transfer before it was dropped or ended
    bool fits;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", {}, cap, cap, true},
      {"one byte more", {}, cap + 1, cap + 1, false},
      {"announced one byte more", {{"Content-Length", std::to_string(cap + 1)}}, 10, 0, false},
      {"announced exactly the cap", {{"content-length", std::to_string(cap)}}, 10, 10, true},
      {"announced length overridden by the transfer coding",
       {{"Content-Length", std::to_string(cap + 1)}, {"Transfer-Encoding", "chunked"}},
       10,
       10,
       true},
  };
  runtime::Runtime runtime{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBody::Seen seen;
    HttpResponse response{{200, c.headers}, std::make_unique<CountingBody>(c.size, seen)};
    auto all = run_sync(runtime, response.read_all());
    EXPECT_EQ(seen.pulled, c.pulled);
    if (c.fits) {
      ASSERT_TRUE(all) << all.error();
      EXPECT_EQ(all->bytes.size(), c.size);
      EXPECT_LE(all->bytes.capacity(), cap) << "the buffer never grows past the cap";
    } else {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error(), too_large);
      EXPECT_TRUE(seen.dropped) << "the transfer is dropped as soon as the cap is passed";
      EXPECT_FALSE(response.body);
    }
  }
}

TEST(BaseUrl, TrailingSlashesAreRemovedAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/devices-api", "https://h/devices-api"},
      {"https://h/devices-api/", "https://h/devices-api"},
      {"https://h/devices-api///", "https://h/devices-api"},
      {" https://h/x/ ", " https://h/x/ "},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_base_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lindevar::network
