// The request core over real HTTP: libcurl against the stand-in device service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include "network/api_client.hpp"
#include "runtime/timeout.hpp"
#include "support/device_service/device_service.hpp"
#include "support/run_sync.hpp"
#include "support/refused_port.hpp"
#include "unit/network/request_core_checks.hpp"

namespace lindevar::network {
namespace {

using namespace std::chrono_literals;
using testing::DeviceService;
using testing::Reply;
using testing::run_sync;

class RequestCoreOverHttp : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{4};
  DeviceService service_;
  std::shared_ptr<HttpTransport> http_ = make_system_http_transport({1000ms, 2000ms}).value();
  // The slashes at the end are dropped when a path is joined on: "/devices-api//" with "/v1/feed"
  // is requested as "/devices-api/v1/feed".
  ApiClient api_ = new_api_client(service_.base_url() + "/devices-api//", http_);

  Result<json::Json> send(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt) {
    return run_sync(runtime_,
                    send_api_request(ApiRequest{std::move(method), std::move(path), std::move(body), "s3cr3t", api_}));
  }
  util::Duration offset() { return run_sync(runtime_, api_.clock->offset()); }
  // A failed ASSERT leaves only this helper, not the test that called it; here it keeps error()
  // from being read on a success.
  void expect_network_unavailable(const Result<json::Json>& result) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("NETWORK_UNAVAILABLE: ")) << result.error();
  }
};

TEST_F(RequestCoreOverHttp, EachAnswerBecomesDataOrOneErrorText) {
  for (const auto& c : testing::answer_cases()) {
    // The clock belongs to the client, so a new client for each case starts at offset zero and an
    // earlier answer's server time cannot count for this one.
    api_ = new_api_client(service_.base_url(), http_);
    Reply reply{.status = c.status, .body = c.body};
    if (c.name == "status without reason phrase") reply.reason = "";
    if (c.name == "redirect is not followed") reply.headers = {{"Location", service_.base_url() + "/v1/other"}};
    service_.script("GET", "/v1/feed", reply);
    service_.clear_requests();
    testing::expect_answer(c, send("GET", "/v1/feed"));
    EXPECT_EQ(offset() != util::Duration{}, c.moves_clock) << c.name;
    EXPECT_EQ(service_.request_count(), 1u) << c.name << ": one request, nothing followed or retried";
  }
}

TEST_F(RequestCoreOverHttp, WireFormOfRequests) {
  service_.script("POST", "/devices-api/v1/transfers/text", Reply{.status = 204});
  service_.script("DELETE", "/devices-api/v1/devices/d%2F1", Reply{.status = 204});
  service_.script("PATCH", "/devices-api/v1/devices/self", Reply{.status = 204});
  ASSERT_TRUE(send("POST", "/v1/transfers/text", nlohmann::json{{"text", "привет"}, {"captureId", "c"}}));
  ASSERT_TRUE(send("DELETE", "/v1/devices/d%2F1"));
  // This body is present and is JSON null, so it is sent as "null" with a content type; the DELETE
  // above has no body and gets neither.
  ASSERT_TRUE(send("PATCH", "/v1/devices/self", nlohmann::json(nullptr)));

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/devices-api/v1/transfers/text");
  // nlohmann::json keeps its keys sorted, so captureId comes before text although text was given
  // first, and the Cyrillic stays as UTF-8.
  EXPECT_EQ(requests[0].body, R"({"captureId":"c","text":"привет"})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer s3cr3t");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].target, "/devices-api/v1/devices/d%2F1") << "the path is sent as it stands";
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_FALSE(requests[1].header("content-type"));
  EXPECT_FALSE(requests[1].header("expect"));
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].body, "null");
  EXPECT_EQ(requests[2].header("content-type"), "application/json");
}

TEST_F(RequestCoreOverHttp, ServerTimeMovesTheClock) {
  service_.set_clock_offset({3600, 0});
  service_.script("GET", "/devices-api/v1/feed", service_.ok_reply(nlohmann::ordered_json{{"items", nullptr}}));
  ASSERT_TRUE(send("GET", "/v1/feed"));
  auto o = offset();
  // Time passes between the service's stamp and the client's reading of it, so the offset can fall
  // short of the hour but not exceed it: 0.4 seconds later gives 3599 whole seconds.
  EXPECT_GE(o.seconds, 3598);
  EXPECT_LE(o.seconds, 3600);
}

TEST_F(RequestCoreOverHttp, UnusableBaseUrlFailsWithoutTraffic) {
  // libcurl can guess a scheme for an address without one and can open ftp and file URLs itself,
  // so these bases have to be turned down before it gets to use them.
  for (std::string base : {"", "not a url", "127.0.0.1:1/x", "ftp://127.0.0.1/x", "file:///etc"}) {
    api_ = new_api_client(base, http_);
    expect_network_unavailable(send("GET", "/v1/feed"));
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(RequestCoreOverHttp, ConnectionFailuresAreNetworkUnavailable) {
  service_.script("GET", "/devices-api/v1/drop", Reply{.drop = true});
  expect_network_unavailable(send("GET", "/v1/drop"));

  // A time-out shorter than the answer's delay, without waiting for the delay.
  service_.script("GET", "/devices-api/v1/slow", Reply{.status = 204, .delay = 10s});
  auto started = std::chrono::steady_clock::now();
  expect_network_unavailable(send("GET", "/v1/slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  lindevar::testing::RefusedPort refused;
  api_ = new_api_client(refused.http_url(), http_);
  expect_network_unavailable(send("GET", "/v1/feed"));
}

TEST_F(RequestCoreOverHttp, BodyCutShortIsInvalidResponse) {
  // The head promises 500 bytes and the body ends long before that. Since an answer had begun, the
  // error is about the response and not about the network, and the server time in the fragment
  // must not move the clock.
  service_.script(
      "GET", "/devices-api/v1/feed",
      Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"serverTime\":\"2030-01-01T00:00:00Z\""});
  auto result = send("GET", "/v1/feed");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("INVALID_RESPONSE: ")) << result.error();
  EXPECT_EQ(offset(), util::Duration{});
}

TEST_F(RequestCoreOverHttp, ConcurrentRequestsAllComplete) {
  service_.on("GET", "/devices-api/v1/items/{id}",
              [&](const testing::Request& r) { return service_.ok_reply(nlohmann::ordered_json(r.params.at("id"))); });
  // All 40 requests are started before the first result is awaited, so none has to wait for
  // another's result to be read.
  std::vector<std::future<Result<json::Json>>> pending;
  for (int i = 0; i < 40; ++i) {
    pending.push_back(boost::asio::co_spawn(
        runtime_.executor(), send_api_request({"GET", "/v1/items/" + std::to_string(i), std::nullopt, "t", api_}),
        boost::asio::use_future));
  }
  std::vector<std::string> results;
  // Read in the order of starting, not of finishing: results[i] belongs to request i, and an
  // answer handed to the wrong request shows as a mismatch.
  for (auto& f : pending) {
    auto r = f.get();
    results.push_back(r ? r->get<std::string>() : r.error());
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(results[i], std::to_string(i));
}

TEST_F(RequestCoreOverHttp, AbandonedRequestReturnsAtOnce) {
  // The answer needs 1500 ms and the limit is 100 ms; ending in less than 1000 ms shows that
  // nothing waited for the answer.
  service_.script("GET", "/devices-api/v1/feed", Reply{.status = 204, .delay = 1500ms});
  auto started = std::chrono::steady_clock::now();
  auto result =
      run_sync(runtime_, runtime::with_timeout(100ms, send_api_request({"GET", "/v1/feed", std::nullopt, "t", api_})));
  EXPECT_FALSE(result.has_value()) << "the time limit won";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(offset(), util::Duration{});
}

TEST_F(RequestCoreOverHttp, BodiesStreamBothWays) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  // 26 does not divide 4096, so a lost or repeated chunk shifts the letters: position 4096 holds
  // 'o', not 'a'.
  auto pattern = [](std::size_t i) { return static_cast<char>('a' + i % 26); };
  service_.on("PUT", "/up", [&](const testing::Request& r) {
    bool same = r.body.size() == kSize;
    for (std::size_t i = 0; same && i < kSize; ++i) same = r.body[i] == pattern(i);
    return Reply{.status = same ? 200 : 400, .body = std::string(kSize, 'z')};
  });
  std::size_t offset_sent = 0, reads = 0;
  HttpRequest request{.method = "PUT", .url = service_.base_url() + "/up"};
  request.body_length = kSize;
  request.body_source = [&](std::span<char> buffer) -> Result<std::size_t> {
    // Gives out no more than 4096 bytes a call even for a larger buffer; once all bytes are sent,
    // n is 0.
    std::size_t n = std::min<std::size_t>({buffer.size(), kSize - offset_sent, 4096});
    for (std::size_t i = 0; i < n; ++i) buffer[i] = pattern(offset_sent + i);
    offset_sent += n;
    ++reads;
    return n;
  };
  // The coroutine uses the captures held in the lambda object. That temporary lasts until the end
  // of this full expression, and run_sync finishes within it; a coroutine made here and awaited in
  // a later statement would use a destroyed object.
  auto received = run_sync(runtime_, [&]() -> boost::asio::awaitable<std::pair<int, std::size_t>> {
    auto response = co_await http_->send(std::move(request));
    if (!response) co_return std::pair{-1, std::size_t{0}};
    std::size_t total = 0;
    for (;;) {
      auto piece = co_await response->body->read_some();
      // An error ends the loop like the empty piece of a finished body, so a body cut short shows
      // as a total below kSize.
      if (!piece || piece->empty()) break;
      total += piece->size();
    }
    co_return std::pair{response->head.status, total};
  }());
  EXPECT_EQ(received.first, 200) << "the service saw the whole streamed body";
  EXPECT_EQ(received.second, kSize);
  // kSize is 768 chunks of 4096 bytes and 17 more, so at least 769 calls are needed; fewer would
  // mean the source was not read piece by piece.
  EXPECT_GT(reads, kSize / 4096);
}

}  // namespace
}  // namespace lindevar::network
