/*
 * Each test scripts a local server, sends a request and checks both the result and what the server
 * recorded. Requests take one of two paths: send() goes through the API client and yields JSON or
 * one error text, while exchange() drives the transport directly and gathers the body piece by
 * piece. Both block the test thread while coroutines run on the fixture's four-thread runtime.
 * Tests that need another base URL or an unmoved clock replace the fixture's client before
 * sending.
 */
#pragma once

// What every HTTP transport must do, as a typed test suite run against a scripted server on
// 127.0.0.1: the request core over it, and the port itself (streamed bodies both ways, the head
// callback, refused requests). A test program instantiates it with a maker type that has
//   static std::shared_ptr<HttpTransport> make(HttpTimeouts timeouts);
// SystemHttpMaker is the one for the system's transport of the target being built.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "network/api_client.hpp"
#include "runtime/timeout.hpp"
#include "support/run_sync.hpp"
#include "support/scripted_http_server.hpp"
#include "support/refused_port.hpp"
#include "unit/network/request_core_checks.hpp"

namespace lindevar::network::http_contract {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::ScriptedRequest;

struct SystemHttpMaker {
  static std::shared_ptr<HttpTransport> make(HttpTimeouts timeouts) {
    return make_system_http_transport(timeouts).value();
  }
};

// GoogleTest builds a new fixture for each test, so scripts, recorded requests and clock offset do
// not leak from one test to the next.
template <typename Maker>
class HttpTransportContract : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{4};
  testing::ScriptedHttpServer server_;
  // The 2 s total limit is what ends the request to the silent server, so it is kept short;
  // raising it lengthens that test and can break its 5 s bound.
  std::shared_ptr<HttpTransport> http_ = Maker::make({1000ms, 2000ms});
  // Room for 3 MiB each way under Wine on a loaded machine; no case here waits for the limit.
  std::shared_ptr<HttpTransport> port_ = Maker::make({1000ms, 30000ms});
  // The base ends in two slashes on purpose: the tests script and expect "/devices-api/v1/...", so
  // the client has to drop them before it appends the path.
  ApiClient api_ = new_api_client(server_.base_url() + "/devices-api//", http_);

  // A missing body and a JSON null differ: nullopt sends no body and no content type, while a null
  // value is sent as the text "null".
  Result<json::Json> send(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt) {
    return testing::run_sync(
        runtime_, send_api_request(ApiRequest{std::move(method), std::move(path), std::move(body), "s3cr3t", api_}));
  }
  util::Duration offset() { return testing::run_sync(runtime_, api_.clock->offset()); }
  void expect_network_unavailable(const Result<json::Json>& result) {
    // An ASSERT in a helper returns from the helper alone. It keeps error() from being read on a
    // success, but the calling test goes on.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("NETWORK_UNAVAILABLE: ")) << result.error();
  }
  // The data is pasted in as raw JSON, so a string must bring its own quotes.
  std::string ok_body(const std::string& data) {
    return R"({"serverTime":"2030-01-01T00:00:00Z","data":)" + data + "}";
  }

  // A status of -1 means that no head arrived. A failure in the middle of the body leaves the real
  // status beside the error text and the pieces read so far.
  struct Received {
    int status = -1;
    std::string error;
    std::string body;
    std::size_t pieces = 0;
  };
  // Sends over the port with the long limit and reads the whole body piece by piece.
  Received exchange(HttpRequest request) {
    // Capturing by reference works here because run_sync blocks until the coroutine has finished,
    // so the lambda, the request and the fixture all outlive it.
    return testing::run_sync(runtime_, [&]() -> boost::asio::awaitable<Received> {
      Received out;
      auto response = co_await port_->send(std::move(request));
      if (!response) {
        out.error = response.error();
        co_return out;
      }
      out.status = response->head.status;
      for (;;) {
        auto piece = co_await response->body->read_some();
        if (!piece) {
          out.error = piece.error();
          break;
        }
        // An empty piece marks the end of the body; it is not counted in pieces.
        if (piece->empty()) break;
        out.body += *piece;
        ++out.pieces;
      }
      co_return out;
    }());
  }
};

TYPED_TEST_SUITE_P(HttpTransportContract);

TYPED_TEST_P(HttpTransportContract, EachAnswerBecomesDataOrOneErrorText) {
  for (const auto& c : testing::answer_cases()) {
    // A new client per case starts with a zero clock offset, so an offset set by an earlier case
    // cannot pass for this one's.
    this->api_ = new_api_client(this->server_.base_url(), this->http_);
    ScriptedReply reply{.status = c.status, .body = c.body};
    // These two replies are picked by case name. Renaming a case in answer_cases() without
    // changing it here silently drops its special reply.
    if (c.name == "status without reason phrase") reply.reason = "";
    if (c.name == "redirect is not followed") reply.headers = {{"Location", this->server_.base_url() + "/v1/other"}};
    this->server_.script("GET", "/v1/feed", reply);
    // The redirect's target would answer with a success, so a transport that follows redirects
    // shows up both in the result and in the request count.
    this->server_.script("GET", "/v1/other", ScriptedReply{.body = this->ok_body("\"followed\"")});
    this->server_.clear_requests();
    testing::expect_answer(c, this->send("GET", "/v1/feed"));
    EXPECT_EQ(this->offset() != util::Duration{}, c.moves_clock) << c.name;
    EXPECT_EQ(this->server_.request_count(), 1u) << c.name << ": one request, nothing followed or retried";
  }
}

TYPED_TEST_P(HttpTransportContract, WireFormOfRequests) {
  this->server_.script("POST", "/devices-api/v1/transfers/text", ScriptedReply{.status = 204});
  this->server_.script("DELETE", "/devices-api/v1/devices/d%2F1", ScriptedReply{.status = 204});
  this->server_.script("PATCH", "/devices-api/v1/devices/self", ScriptedReply{.status = 204});
  ASSERT_TRUE(this->send("POST", "/v1/transfers/text", nlohmann::json{{"text", "привет"}, {"captureId", "c"}}));
  ASSERT_TRUE(this->send("DELETE", "/v1/devices/d%2F1"));
  ASSERT_TRUE(this->send("PATCH", "/v1/devices/self", nlohmann::json(nullptr)));

  auto requests = this->server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/devices-api/v1/transfers/text");
  // The keys were given as text, then captureId: nlohmann's default object type keeps them sorted,
  // and the Cyrillic text goes out as UTF-8, not as escapes.
  EXPECT_EQ(requests[0].body, R"({"captureId":"c","text":"привет"})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer s3cr3t");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Decoding "%2F" would add a path segment, and escaping it again would give "%252F"; either
  // would name another device.
  EXPECT_EQ(requests[1].target, "/devices-api/v1/devices/d%2F1") << "the path is sent as it stands";
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_FALSE(requests[1].header("content-type"));
  EXPECT_FALSE(requests[1].header("expect"));
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(requests[2].body, "null");
  EXPECT_EQ(requests[2].header("content-type"), "application/json");
}

// Covers an empty base, a missing scheme, schemes other than HTTP, credentials in the URL and a
// port above 65535. All must give the same error prefix as a network failure.
TYPED_TEST_P(HttpTransportContract, UnusableBaseUrlFailsWithoutTraffic) {
  for (std::string base : {"", "not a url", "127.0.0.1:1/x", "ftp://127.0.0.1/x", "file:///etc",
                           "http://user:pw@127.0.0.1:1/x", "http://127.0.0.1:99999/x"}) {
    SCOPED_TRACE(base);
    this->api_ = new_api_client(base, this->http_);
    this->expect_network_unavailable(this->send("GET", "/v1/feed"));
  }
  EXPECT_EQ(this->server_.request_count(), 0u);
}

TYPED_TEST_P(HttpTransportContract, ConnectionFailuresAreNetworkUnavailable) {
  this->server_.script("GET", "/devices-api/v1/drop", ScriptedReply{.drop = true});
  this->expect_network_unavailable(this->send("GET", "/v1/drop"));

  // A server that never answers: the total time limit (2 s) ends the request.
  this->server_.script("GET", "/devices-api/v1/silent", ScriptedReply{.never = true});
  auto started = std::chrono::steady_clock::now();
  auto silent = this->send("GET", "/v1/silent");
  this->expect_network_unavailable(silent);
  // The prefix is shared by every connection failure, so the wording is what shows that the time
  // limit ended this request.
  EXPECT_NE(silent.error().find("timed out"), std::string::npos) << silent.error();
  // Leaves 3 s of slack over the 2 s limit for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  lindevar::testing::RefusedPort refused;
  this->api_ = new_api_client(refused.http_url(), this->http_);
  this->expect_network_unavailable(this->send("GET", "/v1/feed"));
}

TYPED_TEST_P(HttpTransportContract, BodyCutShortIsInvalidResponse) {
  // The head is complete but promises 500 bytes, and far fewer follow. That makes it a bad answer
  // and not an unreachable network, and the serverTime in the fragment must not move the clock.
  this->server_.script(
      "GET", "/devices-api/v1/feed",
      ScriptedReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"serverTime\":\"2030-01-01T00:00:00Z\""});
  auto result = this->send("GET", "/v1/feed");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("INVALID_RESPONSE: ")) << result.error();
  EXPECT_EQ(this->offset(), util::Duration{});
}

TYPED_TEST_P(HttpTransportContract, ConcurrentRequestsAllComplete) {
  // Each answer echoes the id from its own query, for example "7" for
  // "/devices-api/v1/items?id=7", so answers swapped between concurrent requests are noticed.
  this->server_.on("GET", "/devices-api/v1/items", [&](const ScriptedRequest& r) {
    return ScriptedReply{.body = this->ok_body("\"" + r.target.substr(r.target.find('=') + 1) + "\"")};
  });
  std::vector<std::future<Result<json::Json>>> pending;
  for (int i = 0; i < 20; ++i) {
    pending.push_back(boost::asio::co_spawn(
        this->runtime_.executor(),
        send_api_request({"GET", "/v1/items?id=" + std::to_string(i), std::nullopt, "t", this->api_}),
        boost::asio::use_future));
  }
  // One deadline shared by all twenty requests, not 20 s for each.
  const auto answered_by = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(pending[i].wait_until(answered_by), std::future_status::ready) << "request " << i << " never ended";
    auto r = pending[i].get();
    // On failure the error text takes the place of the value, so the mismatch prints the reason.
    EXPECT_EQ(r ? r->get<std::string>() : r.error(), std::to_string(i));
  }
}

TYPED_TEST_P(HttpTransportContract, AbandonedRequestReturnsAtOnce) {
  // The answer would come after 1.5 s, within the transport's own 2 s limit, so only the 100 ms
  // timeout can end the request early.
  this->server_.script("GET", "/devices-api/v1/feed", ScriptedReply{.status = 204, .delay = 1500ms});
  auto started = std::chrono::steady_clock::now();
  auto result = testing::run_sync(
      this->runtime_,
      runtime::with_timeout(100ms, send_api_request({"GET", "/v1/feed", std::nullopt, "t", this->api_})));
  EXPECT_FALSE(result.has_value()) << "the time limit won";
  // Less than the server's delay: cancelling must return without waiting for the answer to arrive.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(this->offset(), util::Duration{});
}

TYPED_TEST_P(HttpTransportContract, BodiesStreamBothWays) {
  // The extra 17 bytes leave a short last read: 768 full blocks of 4096 bytes, then one of 17.
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  // The pattern repeats every 26 bytes, which does not divide 4096, so a block that is lost,
  // doubled or swapped with its neighbour breaks the comparison.
  auto pattern = [](std::size_t i) { return static_cast<char>('a' + i % 26); };
  this->server_.on("PUT", "/up", [&](const ScriptedRequest& r) {
    bool same = r.body.size() == kSize;
    for (std::size_t i = 0; same && i < kSize; ++i) same = r.body[i] == pattern(i);
    // A mismatch is reported as status 400, since the comparison runs in the server's handler. The
    // answer leaves in 13 pieces of at most 256 KiB with gaps between them, so a client that
    // streams sees more than one.
    return ScriptedReply{
        .status = same ? 200 : 400, .body = std::string(kSize, 'z'), .piece_size = 256 * 1024, .piece_gap = 5ms};
  });
  std::size_t offset_sent = 0, reads = 0;
  HttpRequest request{.method = "PUT", .url = this->server_.base_url() + "/up"};
  request.body_length = kSize;
  request.body_source = [&](std::span<char> buffer) -> Result<std::size_t> {
    // Gives at most 4096 bytes however large the buffer is, so the transport has to cope with
    // short reads. Once everything is sent this yields 0.
    std::size_t n = std::min<std::size_t>({buffer.size(), kSize - offset_sent, 4096});
    for (std::size_t i = 0; i < n; ++i) buffer[i] = pattern(offset_sent + i);
    offset_sent += n;
    ++reads;
    return n;
  };
  auto received = this->exchange(std::move(request));
  EXPECT_EQ(received.status, 200) << "the server saw the whole streamed body; " << received.error;
  EXPECT_TRUE(received.body == std::string(kSize, 'z')) << received.body.size() << " bytes came back";
  EXPECT_GT(received.pieces, 1u) << "the answer arrives in pieces";
  // 3145745 / 4096 rounds down to 768, and the 17 bytes left over need at least one more call.
  EXPECT_GT(reads, kSize / 4096);
  ASSERT_EQ(this->server_.request_count(), 1u);
  EXPECT_EQ(this->server_.requests()[0].header("content-length"), std::to_string(kSize));
}

TYPED_TEST_P(HttpTransportContract, FailingBodySourceFailsTheRequestWithItsText) {
  this->server_.script("POST", "/up", ScriptedReply{.status = 204});
  std::size_t calls = 0;
  HttpRequest request{.method = "POST", .url = this->server_.base_url() + "/up"};
  // Must be larger than the buffer the transport offers; otherwise the first call could supply the
  // whole body and the failing second call might never happen.
  request.body_length = 100000;
  request.body_source = [&](std::span<char> buffer) -> Result<std::size_t> {
    if (++calls > 1) return fail("the file went away");
    std::fill(buffer.begin(), buffer.end(), 'x');
    return buffer.size();
  };
  auto received = this->exchange(std::move(request));
  // No status is reported although the server has a 204 scripted: the source's failure decides the
  // outcome, and its text has to survive in the error.
  EXPECT_EQ(received.status, -1);
  EXPECT_NE(received.error.find("the file went away"), std::string::npos) << received.error;
}

TYPED_TEST_P(HttpTransportContract, HeadCallbackAndHeadersArriveBeforeTheBody) {
  this->server_.script(
      "GET", "/h",
      ScriptedReply{.status = 203, .headers = {{"X-One", " spaced value "}, {"X-Two", "2"}}, .body = "hello"});
  // Atomic because the callback may run on a thread other than the one that checks it.
  std::atomic<int> calls = 0;
  HttpRequest request{.method = "GET", .url = this->server_.base_url() + "/h", .headers = {{"X-Asked", "yes"}}};
  request.on_headers = [&] { ++calls; };
  auto head = testing::run_sync(this->runtime_, [&]() -> boost::asio::awaitable<Result<HttpResponseHead>> {
    auto response = co_await this->http_->send(std::move(request));
    if (!response) co_return fail(response.error());
    // Only the head is returned and the body is dropped unread, so status and headers must be
    // complete without reading it.
    co_return response->head;
  }());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 203);
  // White space around a header value is trimmed, while the space inside stays. Names are looked
  // up without regard to case.
  EXPECT_EQ(head->header("x-one"), "spaced value");
  EXPECT_EQ(head->header("X-TWO"), "2");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(this->server_.requests().at(0).header("x-asked"), "yes");
  EXPECT_FALSE(this->server_.requests().at(0).header("user-agent"));
}

// Each request is refused with a fixed text before a connection is used. The first case shows why:
// sent as it stands, the value "a\r\nX-B: b" would become a second header line.
TYPED_TEST_P(HttpTransportContract, BadRequestsFailBeforeAnyTraffic) {
  struct Case {
    const char* name;
    HttpRequest request;
    const char* error;
  };
  // The URLs point at the running server, so a request that slipped through would show up in its
  // count.
  const std::string base = this->server_.base_url();
  const char* header_text = "builder error: a header holds a control character";
  const char* method_text = "builder error: the method is not valid";
  std::vector<Case> cases = {
      {"CR in a header value", {.method = "GET", .url = base + "/", .headers = {{"X-A", "a\r\nX-B: b"}}}, header_text},
      {"colon in a header name", {.method = "GET", .url = base + "/", .headers = {{"X:A", "a"}}}, header_text},
      {"empty header name", {.method = "GET", .url = base + "/", .headers = {{"", "a"}}}, header_text},
      {"LF in the URL",
       {.method = "GET", .url = base + "/\nx"},
       "builder error: the URL or method holds a control character"},
      {"space in the method", {.method = "G T", .url = base + "/"}, method_text},
      {"empty method", {.method = "", .url = base + "/"}, method_text},
  };
  // The loop variable is not const because each request is moved out of its case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto received = this->exchange(std::move(c.request));
    EXPECT_EQ(received.status, -1);
    EXPECT_EQ(received.error, c.error);
  }
  EXPECT_EQ(this->server_.request_count(), 0u);
}

// GoogleTest reports an error for a test that is defined above but not listed here, so a new case
// has to be added in both places.
REGISTER_TYPED_TEST_SUITE_P(HttpTransportContract, EachAnswerBecomesDataOrOneErrorText, WireFormOfRequests,
                            UnusableBaseUrlFailsWithoutTraffic, ConnectionFailuresAreNetworkUnavailable,
                            BodyCutShortIsInvalidResponse, ConcurrentRequestsAllComplete, AbandonedRequestReturnsAtOnce,
                            BodiesStreamBothWays, FailingBodySourceFailsTheRequestWithItsText,
                            HeadCallbackAndHeadersArriveBeforeTheBody, BadRequestsFailBeforeAnyTraffic);

}  // namespace lindevar::network::http_contract
