#include "support/device_service/device_service.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/child_process.hpp"
#include "support/device_service/live_test_client.hpp"
#include "support/device_service/raw_test_client.hpp"
#include "support/eventually.hpp"

namespace lindevar::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

// `extra_headers` must hold whole lines, each with its own "\r\n", because the blank line that
// ends the header is appended directly after them. With "A: 1\r\n" the request ends in "A:
// 1\r\n\r\n"; without the line end, the blank line would be missing and the service would go on
// waiting for the header.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

// The last argument turns exceptions off, so malformed text gives a discarded value here instead
// of throwing out of the parse.
json::Json parse(const std::string& body) { return json::Json::parse(body, nullptr, false); }

// The service is a member, so it outlives the locals of the test body. Handlers that capture such
// locals by reference are therefore only good for requests made and answered while the body runs.
class DeviceServiceTest : public ::testing::Test {
 protected:
  // The constructor already tried to listen and only stored the outcome. A fatal failure here
  // keeps the test body from running against a service that has no port.
  void SetUp() override { ASSERT_TRUE(service.start_result()) << service.start_result().error(); }
  // Reads the port at the time of the call, so after a restart new clients reach the new port.
  RawClient client() { return RawClient(service.port()); }

  DeviceService service;
};

TEST_F(DeviceServiceTest, ScriptsAreUsedInOrderThenTheRouteAnswers) {
  service.on("GET", "/v1/thing", [&](const Request&) { return service.ok_reply({{"n", 1}}); });
  // Two uses of one entry: requests 0 and 1 get the 503, request 2 the 202 queued behind it, and
  // request 3 finds the queue empty and falls through to the route.
  service.script("GET", "/v1/thing", error_reply(503, "BUSY", "later", 7), 2);
  service.script("GET", "/v1/thing", Reply{.status = 202, .body = "third"});
  service.script("POST", "/v1/thing", Reply{.status = 201});  // another method: not used by GET

  auto c = client();
  ASSERT_TRUE(c.connected());
  std::vector<std::pair<unsigned, std::string>> seen;
  for (int i = 0; i < 4; ++i) {  // one keep-alive connection for all
    // The script was registered for "/v1/thing" without a query, so this also shows that the query
    // plays no part in finding the entry.
    ASSERT_TRUE(c.send(get("/v1/thing?x=1")));
    auto response = c.read_response();
    ASSERT_TRUE(response) << "request " << i;
    // Holds for scripted and routed answers alike; a wrong length would also spoil the next read
    // on this shared connection.
    EXPECT_EQ((*response)[http::field::content_length], std::to_string(response->body().size()));
    seen.emplace_back(response->result_int(), response->body());
  }
  // The whole text can be compared because an error envelope carries no server time, unlike the
  // success envelope below.
  EXPECT_EQ(seen[0],
            std::pair(503u, std::string(R"({"error":{"code":"BUSY","message":"later","retryAfterSeconds":7}})")));
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], std::pair(202u, std::string("third")));
  EXPECT_EQ(seen[3].first, 200u);
  // Only "data" is compared, since the envelope also holds a serverTime that differs from run to
  // run.
  EXPECT_EQ(parse(seen[3].second)["data"], json::Json({{"n", 1}}));

  // Three rounds tell this from a normal entry, which would give 418 once and then let the route
  // answer 200.
  service.script_always("GET", "/v1/thing", Reply{.status = 418});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get("/v1/thing")));
    auto response = c.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 418u);
  }
  // Removes the permanent entry too, while the route stays registered and answers again.
  service.clear_scripts();
  ASSERT_TRUE(c.send(get("/v1/thing")));
  auto response = c.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);

  ASSERT_TRUE(c.send(get("/v1/nowhere")));
  response = c.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 404u);
  EXPECT_EQ(response->body(), R"({"error":{"code":"NOT_FOUND","message":"No such route"}})");
}

TEST_F(DeviceServiceTest, RepliesArriveByteForByte) {
  // The explicit length is needed because the first byte is NUL: built from the bare literal, the
  // string would be empty.
  const std::string binary("\0\xff{\r\n", 5);
  struct Case {
    const char* name;
    Reply reply;
    bool client_closes;  // otherwise the reply itself must end the connection
    std::string expected;
  };
  // The expected texts fix the order of the header: the reply's own fields first, then the
  // defaults it did not give. Content-Type is added only when there is a body, and a 204 gets
  // neither type nor length. An own "Connection: close" is not repeated after Content-Length. The
  // raw case announces 9 bytes and sends 5, which must pass through uncorrected.
  const Case cases[] = {
      {"unknown status, standard headers", Reply{.status = 599}, true,
       "HTTP/1.1 599 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"reason override, headers in order, binary body",
       Reply{.status = 200,
             .reason = "Fine By Me",
             .headers = {{"X-One", "1"}, {"x-two", "a, b"}, {"X-One", "again"}},
             .body = binary},
       true,
       "HTTP/1.1 200 Fine By Me\r\nX-One: 1\r\nx-two: a, b\r\nX-One: again\r\nContent-Type: application/json\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\n" +
           binary},
      {"empty reason, own content type",
       Reply{.status = 404, .reason = "", .headers = {{"Content-Type", "text/plain"}}, .body = "x"}, true,
       "HTTP/1.1 404 \r\nContent-Type: text/plain\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
      {"no content", Reply{.status = 204}, true, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"reply closes", Reply{.status = 200, .headers = {{"Connection", "close"}}}, false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"raw", Reply{.raw = "HTTP/1.1 200\r\nContent-Length: 9\r\n\r\nshort"}, false,
       "HTTP/1.1 200\r\nContent-Length: 9\r\n\r\nshort"},
      {"drop", Reply{.drop = true}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("GET", "/v1/x", c.reply);
    auto cl = client();
    // read_to_close() needs the connection to end. Where the reply does not end it by itself, the
    // request has to ask for that, which is also why those expected texts contain "Connection:
    // close".
    ASSERT_TRUE(cl.send(get("/v1/x", c.client_closes ? "Connection: close\r\n" : "")));
    EXPECT_EQ(cl.read_to_close(), c.expected);
  }
  // Requests count as received whatever the answer was, including the dropped and the raw one.
  EXPECT_EQ(service.request_count(), std::size(cases));
}

TEST_F(DeviceServiceTest, DelayedReplyDoesNotHoldOtherConnections) {
  constexpr auto delay = 400ms;
  service.script("GET", "/slow", Reply{.body = "slow", .delay = delay});
  service.script("GET", "/fast", Reply{.body = "fast"});

  auto slow = client();
  auto fast = client();
  // Taken before the slow request goes out, so the slow answer cannot seem early, and the fast one
  // is measured from the less favourable moment.
  auto sent = Clock::now();
  ASSERT_TRUE(slow.send(get("/slow")));
  // Makes sure the slow request is already pending when the fast one is sent. Otherwise the fast
  // one might be served first and the test would prove nothing about waiting.
  ASSERT_TRUE(service.wait_for_requests(1, 2s));
  ASSERT_TRUE(fast.send(get("/fast")));
  auto fast_response = fast.read_response();
  auto fast_elapsed = Clock::now() - sent;
  auto slow_response = slow.read_response();
  auto slow_elapsed = Clock::now() - sent;

  ASSERT_TRUE(fast_response && slow_response);
  EXPECT_EQ(fast_response->body(), "fast");
  EXPECT_EQ(slow_response->body(), "slow");
  // All connections share one service thread. Were the delay a blocking sleep there, the fast
  // answer would come only after 400 ms and fail this bound.
  EXPECT_LT(fast_elapsed, delay);
  EXPECT_GE(slow_elapsed, delay);
}

// A slow route has done its work when the request arrives; only its answer is late.
TEST(DeviceServiceSlowRoutes, AnswerLateAfterTheRouteHasRun) {
  constexpr std::chrono::milliseconds delay = 1s;
  DeviceService service(DeviceServiceOptions{.slow_routes = {{"GET /v1/slow", delay}}});
  ASSERT_TRUE(service.start_result()) << service.start_result().error();
  // Atomic because the handler counts on the service's thread while the test thread polls.
  std::atomic<int> handled = 0;
  for (const char* path : {"/v1/slow", "/v1/other"})
    service.on("GET", path, [&handled](const Request&) {
      ++handled;
      return Reply{.body = "done"};
    });
  // The third entry carries a query but is still slow, so the key "GET /v1/slow" is compared with
  // the path alone.
  for (const auto& [path, slow] : {std::pair{"/v1/slow", true}, {"/v1/other", false}, {"/v1/slow?x=1", true}}) {
    SCOPED_TRACE(path);
    // The counter runs on through the rounds, so each round compares with its own starting value.
    const int before = handled;
    RawClient c(service.port());
    const auto sent = Clock::now();
    ASSERT_TRUE(c.send(get(path)));
    // 750 ms of the 1 s delay: late enough for a busy machine, yet clearly before the answer is
    // due. A handler that ran only after the delay would miss it.
    const auto ran_by = sent + delay * 3 / 4;
    while (handled == before && Clock::now() < ran_by) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(handled, before + 1) << "the route waited for the delay";
    auto response = c.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "done");
    // Checks both directions: the slow paths must take at least 1 s, and the other path must take
    // less.
    EXPECT_EQ(Clock::now() - sent >= delay, slow);
  }
}

TEST_F(DeviceServiceTest, RecordsRequestsAsSentInArrivalOrder) {
  // Four bytes with a NUL in front and a byte that is not valid UTF-8 at the end, to show that
  // bodies are recorded without any text handling.
  const std::string body("\0ab\xff", 4);
  auto first = client();
  ASSERT_TRUE(
      first.send("POST /v1/items?b=2&a=%41 HTTP/1.1\r\nHost: h\r\nX-Mixed-CASE: v1\r\nx-dup: 1\r\n"
                 "X-Dup: 2\r\nContent-Length: 4\r\n\r\n" +
                 body));
  // Reading the answer before sending the next request fixes the arrival order that the comparison
  // below relies on. No route exists, so these are 404s, but they are recorded all the same.
  ASSERT_TRUE(first.read_response());
  ASSERT_TRUE(first.send(get("/v1/odd%2Fpath?q", "Authorization: Bearer t0k\r\n")));
  ASSERT_TRUE(first.read_response());
  // The body follows only after the interim answer, as clients that send Expect do.
  auto second = client();
  ASSERT_TRUE(second.send("PUT /v1/up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // The interim 100 arrives as a response of its own; the final answer is read only after the body
  // has been sent.
  auto interim = second.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100u);
  ASSERT_TRUE(second.send("xyz"));
  ASSERT_TRUE(second.read_response());

  // Nothing is normalised: "%41" stays encoded, "x-dup" and "X-Dup" stay two fields with their own
  // spelling, and Expect is kept. The interim exchange leaves one PUT record, not two.
  const std::vector<RecordedRequest> expected = {
      {"POST",
       "/v1/items?b=2&a=%41",
       {{"Host", "h"}, {"X-Mixed-CASE", "v1"}, {"x-dup", "1"}, {"X-Dup", "2"}, {"Content-Length", "4"}},
       body},
      {"GET", "/v1/odd%2Fpath?q", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer t0k"}}, ""},
      {"PUT", "/v1/up", {{"Host", "h"}, {"Expect", "100-continue"}, {"Content-Length", "3"}}, "xyz"},
  };
  EXPECT_EQ(service.requests(), expected);

  service.clear_requests();
  EXPECT_TRUE(service.requests().empty());
  // Clearing starts the count again. With the three old requests still counted, this would return
  // true at once.
  EXPECT_FALSE(service.wait_for_requests(1, 20ms));
  // Takes the port by value and never touches the service object. The 50 ms pause lets the wait
  // below begin first, so that it is an arrival that wakes it.
  std::thread later([port = service.port()] {
    std::this_thread::sleep_for(50ms);
    RawClient c(port);
    c.send(get("/v1/late"));
    c.read_response();
  });
  // Deliberately not a fatal check: returning here would destroy a joinable thread, which
  // terminates the whole test program.
  EXPECT_TRUE(service.wait_for_requests(1, 3s));
  later.join();
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/v1/late");
}

TEST_F(DeviceServiceTest, ServerTimeMovesWithClockOffset) {
  service.on("GET", "/v1/time", [&](const Request&) { return service.ok_reply({{"x", 1}}); });
  // No offset, one hour ahead, and one day plus 500 ms behind (-86,400,000 - 500 ms), so that a
  // negative shift with a fraction of a second is covered as well.
  for (auto offset : {util::Duration{}, util::Duration::from_seconds(3600), util::Duration::from_millis(-86'400'500)}) {
    SCOPED_TRACE(offset.seconds);
    service.set_clock_offset(offset);
    auto c = client();
    // The two readings must enclose the whole exchange, since the service reads its clock
    // somewhere between them.
    auto before = util::now_utc();
    ASSERT_TRUE(c.send(get("/v1/time")));
    auto response = c.read_response();
    auto after = util::now_utc();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->body().starts_with(R"({"serverTime":")")) << response->body();
    auto body = parse(response->body());
    EXPECT_EQ(body["data"], json::Json({{"x", 1}}));
    auto server_time = util::parse_rfc3339(body["serverTime"].get<std::string>());
    ASSERT_TRUE(server_time) << body.dump();
    // serverTime - offset must fall between the client's readings around the request.
    auto local = util::add(*server_time, util::Duration::from_nanos(-(offset.seconds * 1'000'000'000 + offset.nanos)));
    ASSERT_TRUE(local);
    // Both bounds are inclusive, because neighbouring clock readings can be equal.
    EXPECT_LE(before, *local);
    EXPECT_LE(*local, after);
  }
}

TEST_F(DeviceServiceTest, PatternsCaptureOneSegment) {
  // Builds a handler that writes what it saw as "tag|params|path|query|x|token", with "-" for an
  // absent x or token. The tag is captured by value, so the handlers do not depend on the
  // argument's lifetime.
  auto echo = [](std::string tag) {
    return [tag](const Request& r) {
      std::string params;
      // The map is sorted by key, so "id" comes before "name" whatever their places in the
      // pattern.
      for (const auto& [k, v] : r.params) params += k + "=" + v + ";";
      return Reply{.body = tag + "|" + params + "|" + r.path + "|" + r.query + "|" + r.query_param("x").value_or("-") +
                           "|" + r.bearer_token.value_or("-")};
    };
  };
  // The capturing pattern is registered before "/v1/devices/self" on purpose. If the earliest one
  // won, the "self" case would answer "one"; it answers "self" because that pattern has fewer
  // captures.
  service.on("GET", "/v1/devices/{id}", echo("one"));
  service.on("GET", "/v1/devices/self", echo("self"));
  service.on("GET", "/v1/devices/{id}/files/{name}", echo("two"));
  struct Case {
    std::string request;
    unsigned status;
    std::string body;  // checked when status is 200
  };
  // Captures and query values are decoded ("a%20b" to "a b", "a%26b" to "a&b") while path and
  // query stay as sent, and the lower-case "bearer" scheme is accepted. The 404s are an empty
  // segment, a capture that would have to span a slash, an invalid percent escape, and a method
  // with no route.
  const Case cases[] = {
      {get("/v1/devices/abc"), 200, "one|id=abc;|/v1/devices/abc||-|-"},
      {get("/v1/devices/a%20b?y=2&x=a%26b", "Authorization: bearer tok\r\n"), 200,
       "one|id=a b;|/v1/devices/a%20b|y=2&x=a%26b|a&b|tok"},
      {get("/v1/devices/self"), 200, "self||/v1/devices/self||-|-"},
      {get("/v1/devices/d1/files/f.txt"), 200, "two|id=d1;name=f.txt;|/v1/devices/d1/files/f.txt||-|-"},
      {get("/v1/devices/"), 404, ""},
      {get("/v1/devices/a/b"), 404, ""},
      {get("/v1/devices/a%zz"), 404, ""},
      {"POST /v1/devices/abc HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 404, ""},
  };
  // One connection serves all cases, so it also has to survive the 404 answers.
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.request);
    ASSERT_TRUE(c.send(cs.request));
    auto response = c.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), cs.status);
    if (cs.status == 200) {
      EXPECT_EQ(response->body(), cs.body);
    }
  }
}

TEST_F(DeviceServiceTest, StopClosesOpenConnectionsPromptly) {
  // Ten seconds is far beyond the one second allowed for stop(), so waiting for the delayed answer
  // would be noticed.
  service.script("GET", "/v1/held", Reply{.delay = 10s});
  auto idle = client();
  ASSERT_TRUE(idle.send(get("/v1/a")));
  ASSERT_TRUE(idle.read_response());  // now an idle keep-alive connection
  auto waiting = client();
  ASSERT_TRUE(waiting.send(get("/v1/held")));
  // Counts the idle client's request as well. Once two are recorded, the held one is known to be
  // inside its delay when stop() is called.
  ASSERT_TRUE(service.wait_for_requests(2, 2s));

  auto started = Clock::now();
  service.stop();
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_FALSE(service.running());
  // An empty string means that the connection ended without another byte. For the waiting client
  // below, it shows that the delayed answer was discarded rather than sent early.
  EXPECT_EQ(idle.read_to_close(1s), "");
  EXPECT_EQ(waiting.read_to_close(1s), "");

  // And it serves again after a restart.
  ASSERT_TRUE(service.start());
  auto again = client();
  ASSERT_TRUE(again.send(get("/v1/a")));
  auto response = again.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 404u);
}

// What a test sink saw; shared with the test, since the service owns the sink.
struct SinkLog {
  // Guards the fields below: the sink changes them on the service's thread while the test reads
  // them on its own.
  std::mutex mutex;
  std::string taken;
  // Tells "no sink was ever created" from "the sink is still alive", so that a wait for its
  // destruction does not hang on cases without one.
  bool made = false;
  bool finished = false;
  bool destroyed = false;

  // Returns a copy, so the result stays valid while more parts arrive. Must not be called with the
  // mutex already held, as it is not recursive.
  std::string bytes() {
    std::lock_guard lock(mutex);
    return taken;
  }
};

// Reports its whole life to the log, from construction to destruction. It holds a share of the
// log, so the record remains usable however late the service lets go of the sink.
class LoggingSink final : public BodySink {
 public:
  // `refuse`: the first part is answered with 507.
  explicit LoggingSink(std::shared_ptr<SinkLog> log, bool refuse = false) : log_(std::move(log)), refuse_(refuse) {
    std::lock_guard lock(log_->mutex);
    log_->made = true;
  }
  // With `finished` still false at this point, the log shows a body that never came whole.
  ~LoggingSink() override {
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
  }
  std::optional<Reply> write(std::string_view part) override {
    std::lock_guard lock(log_->mutex);
    // Appended before the refusal, so even a refusing sink leaves a trace of the part it turned
    // down.
    log_->taken.append(part);
    if (refuse_) return error_reply(507, "FULL", "No room");
    return std::nullopt;
  }
  Reply finish() override {
    std::lock_guard lock(log_->mutex);
    log_->finished = true;
    // The number is the total over all parts, which lets a client see that nothing was lost
    // however the body was split.
    return Reply{.status = 200, .body = "took " + std::to_string(log_->taken.size())};
  }

 private:
  std::shared_ptr<SinkLog> log_;
  bool refuse_;
};

TEST_F(DeviceServiceTest, StreamedRoutesSeeTheHeaderFirstThenTheBodyAsItArrives) {
  auto log = std::make_shared<SinkLog>();
  std::map<std::string, std::string> params;
  // Captures `log` by reference, so assigning a new log later makes the next request's sink write
  // to that one. `params` is read by the test only after the answer has come.
  service.on_stream("PUT", "/up/{name}", [&](const Request& request) {
    params = request.params;
    EXPECT_EQ(request.body, "");
    return Intake{.sink = std::make_unique<LoggingSink>(log)};
  });
  auto c = client();
  // Announces 10 bytes but sends none yet, so whatever happens next can only be caused by the
  // header.
  ASSERT_TRUE(c.send("PUT /up/a%20b HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
  // Recorded and taken with the header alone; each part reaches the sink as it comes.
  ASSERT_TRUE(service.wait_for_requests(1, 2s));
  EXPECT_EQ(service.requests()[0],
            (RecordedRequest{"PUT", "/up/a%20b", {{"Host", "h"}, {"Content-Length", "10"}}, ""}));
  // Half of the body. It must reach the sink while the other half is unsent, which a service
  // collecting the whole body first could not do.
  ASSERT_TRUE(c.send("01234"));
  EXPECT_TRUE(eventually([&] { return log->bytes() == "01234"; })) << log->bytes();
  ASSERT_TRUE(c.send("56789"));
  auto response = c.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  EXPECT_EQ(response->body(), "took 10");
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"name", "a b"}}));
  {
    // The block ends the lock before `log` is replaced below. Otherwise the old log, and with it a
    // locked mutex, could be destroyed.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->taken, "0123456789");
    EXPECT_TRUE(log->finished);
    EXPECT_TRUE(log->destroyed);
  }

  // The connection goes on: a chunked body arrives without its framing; other routes still read
  // bodies whole.
  log = std::make_shared<SinkLog>();
  // Chunks of 3 and 2 bytes, so the sink gets "abcde" and the count is 5; sizes and line ends are
  // not part of it.
  ASSERT_TRUE(
      c.send("PUT /up/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  response = c.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "took 5");
  EXPECT_EQ(log->bytes(), "abcde");
  // Added while the service runs and this connection is open; the next request on it already finds
  // the route.
  service.on("POST", "/whole", [](const Request& request) { return Reply{.body = request.body}; });
  ASSERT_TRUE(c.send("POST /whole HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"));
  response = c.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "xyz");
}

TEST_F(DeviceServiceTest, StreamedIntakesAnswerEarlyOrTakeTheBodyWithFaults) {
  const std::string body = "0123456789";
  using Make = std::function<Intake(std::shared_ptr<SinkLog>)>;
  // Builds a sink that accepts all parts, for the cases where the outcome depends on the fault
  // alone.
  auto sink = [](std::shared_ptr<SinkLog> log) { return std::make_unique<LoggingSink>(std::move(log)); };
  struct Case {
    const char* name;
    Make intake;
    unsigned status;                   // 0: the connection ends without an answer
    std::optional<std::string> taken;  // what reached the sink; unchecked when unset
    bool finished;
    std::chrono::milliseconds at_least;  // before the answer or the end
  };
  // The limits count body bytes: after 4 the sink has "0123" and the connection drops, although
  // all ten were sent together. A limit of 0 is still set and drops before the first byte. A limit
  // of 10 lets the whole body through but drops before finish(), hence no answer. The stall only
  // delays: the answer is the usual 200, at least 300 ms later.
  const Case cases[] = {
      {"answer before the body", [](auto) { return Intake{.reply = error_reply(409, "NO", "no")}; }, 409, "", false,
       0ms},
      {"nothing taken", [](auto) { return Intake{}; }, 500, "", false, 0ms},
      {"whole body", [&](auto log) { return Intake{.sink = sink(log)}; }, 200, body, true, 0ms},
      {"sink refuses", [](auto log) { return Intake{.sink = std::make_unique<LoggingSink>(log, true)}; }, 507,
       std::nullopt, false, 0ms},
      {"dropped after 4 bytes", [&](auto log) { return Intake{.sink = sink(log), .drop_after = 4}; }, 0, "0123", false,
       0ms},
      {"dropped at once", [&](auto log) { return Intake{.sink = sink(log), .drop_after = 0}; }, 0, "", false, 0ms},
      {"dropped after the whole body", [&](auto log) { return Intake{.sink = sink(log), .drop_after = 10}; }, 0, body,
       false, 0ms},
      {"stalled after 3 bytes",
       [&](auto log) { return Intake{.sink = sink(log), .stall_after = 3, .stall_for = 300ms}; }, 200, body, true,
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<SinkLog>();
    // Registering the same method and path again replaces the previous case's handler. It refers
    // to this round's `c` and `log`, which is fine because the request ends within the round.
    service.on_stream("PUT", "/up", [&](const Request&) { return c.intake(log); });
    auto cl = client();
    auto started = Clock::now();
    // "Connection: close" makes the answered cases end too, so read_to_close() serves all of them.
    ASSERT_TRUE(cl.send("PUT /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 10\r\n\r\n" + body));
    auto raw = cl.read_to_close();
    ASSERT_TRUE(raw);
    EXPECT_GE(Clock::now() - started, c.at_least);
    EXPECT_EQ(split_answer(*raw).status, c.status) << *raw;
    // The client may see the end before the service has released the sink, so the test waits for
    // that. After it the log can no longer change.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(log->mutex);
      return !log->made || log->destroyed;
    }));
    std::lock_guard lock(log->mutex);
    // Left unset for the refusing sink, because how many bytes its first part holds depends on how
    // the data happens to arrive.
    if (c.taken) {
      EXPECT_EQ(log->taken, *c.taken);
    }
    EXPECT_EQ(log->finished, c.finished);
  }
}

TEST_F(DeviceServiceTest, StreamedRoutesAnswerBeforeTheBodyWhenRefusingOrScripted) {
  auto log = std::make_shared<SinkLog>();
  std::size_t asked = 0;
  service.on_stream("PUT", "/up/{id}", [&](const Request& request) {
    ++asked;
    // at() relies on the captures being filled in before the handler runs; with an empty map it
    // would throw.
    if (request.params.at("id") == "refused") return Intake{.reply = error_reply(403, "NO", "no")};
    return Intake{.sink = std::make_unique<LoggingSink>(log)};
  });
  service.script("PUT", "/up/scripted", Reply{.status = 503, .body = "later"});
  // 104857600 is 100 * 1024 * 1024. None of it is sent, so a service that waited for the body
  // would never answer.
  const std::string expect = " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 104857600\r\n\r\n";

  // Taken: the go-ahead first, then the body.
  auto taken = client();
  ASSERT_TRUE(taken.send("PUT /up/ok HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto interim = taken.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100u);
  ASSERT_TRUE(taken.send("ok"));
  auto response = taken.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "took 2");

  // Refused or scripted: the answer comes though not a byte of the 100 MiB body was sent, and the
  // connection ends, since what would follow is body.
  for (const char* id : {"refused", "scripted"}) {
    SCOPED_TRACE(id);
    auto c = client();
    ASSERT_TRUE(c.send("PUT /up/" + std::string(id) + expect));
    auto raw = c.read_to_close();
    ASSERT_TRUE(raw);
    EXPECT_EQ(split_answer(*raw).status, std::string(id) == "refused" ? 403u : 503u) << *raw;
    // The go-ahead belongs only to bodies that will be read. Sent before a refusal, it would
    // invite the client to start the upload.
    EXPECT_EQ(raw->find("100 Continue"), std::string::npos) << *raw;
  }
  // One for "ok" and one for "refused". The second refused upload further down has not happened
  // yet.
  EXPECT_EQ(asked, 2u) << "a scripted request never reaches the route";

  // A client that sends its body anyway still reads the early answer whole.
  auto eager = client();
  // 1024 * 1024 bytes, matching the Content-Length of 1048576 below.
  const std::string big(1024 * 1024, 'b');
  ASSERT_TRUE(eager.send("PUT /up/refused HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n"));
  eager.send(big);  // may fail once the service has answered and closed
  // Closing a TCP socket with unread input can reset the connection and cost the client an answer
  // already sent. Status and body are checked to show that the answer survives the unread upload.
  auto raw = eager.read_to_close();
  ASSERT_TRUE(raw);
  EXPECT_EQ(split_answer(*raw).status, 403u);
  EXPECT_EQ(split_answer(*raw).body, R"({"error":{"code":"NO","message":"no"}})");
}

TEST(DeviceServiceLimits, ChunkedStreamedBodiesAreBoundedByTheBodyLimit) {
  // Four bytes, so the first 3-byte chunk below fits and the second, making 6, goes over.
  DeviceService service(DeviceService::Options{.body_limit = 4});
  ASSERT_TRUE(service.start_result());
  auto log = std::make_shared<SinkLog>();
  service.on_stream("PUT", "/up", [&](const Request&) { return Intake{.sink = std::make_unique<LoggingSink>(log)}; });
  RawClient c(service.port());
  ASSERT_TRUE(
      c.send("PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
  auto raw = c.read_to_close();
  ASSERT_TRUE(raw);
  EXPECT_EQ(split_answer(*raw).status, 413u) << *raw;
  // The sink may already have taken the first chunk by then; it has to be destroyed without
  // finish(), which tells it that the body is incomplete.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(log->mutex);
    return log->destroyed && !log->finished;
  }));
  // With a length the route decides: the limit does not apply.
  log = std::make_shared<SinkLog>();
  RawClient sized(service.port());
  // The same six bytes over the same limit of four, but announced by Content-Length, so they pass.
  ASSERT_TRUE(sized.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabcdef"));
  auto response = sized.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "took 6");
}

TEST_F(DeviceServiceTest, RepliesStreamFilesAndCanBeCutOrStalled) {
  auto dir = service.scratch_directory();
  ASSERT_TRUE(dir) << dir.error();
  std::string content(200'000, '\0');
  // Gives 0, 7, 14 and so on up to 245, then 1 (252 % 251). The pattern repeats only every 251
  // bytes, so a block that is lost, doubled or swapped at a power-of-two size changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const auto path = *dir / "reply.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // reply refers to it.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  struct Case {
    const char* name;
    Reply reply;
    unsigned status;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
    std::chrono::milliseconds at_least;
  };
  // A cut changes only the body: 70,000 bytes arrive while Content-Length still says 200000. The
  // stalled file arrives whole, just later. For a missing file the service answers with its own
  // 500, and "71" is the length of that error text.
  const Case cases[] = {
      {"file", Reply{.body_file = path}, 200, content, "application/octet-stream", "200000", 0ms},
      {"file, own type", Reply{.headers = {{"Content-Type", "image/png"}}, .body_file = path}, 200, content,
       "image/png", "200000", 0ms},
      {"file cut", Reply{.body_file = path, .cut_after = 70'000}, 200, content.substr(0, 70'000),
       "application/octet-stream", "200000", 0ms},
      {"file cut before the body", Reply{.body_file = path, .cut_after = 0}, 200, "", "application/octet-stream",
       "200000", 0ms},
      {"text cut", Reply{.body = "abcdef", .cut_after = 2}, 200, "ab", "application/json", "6", 0ms},
      {"file stalled", Reply{.body_file = path, .stall_after = 1000, .stall_for = 300ms}, 200, content,
       "application/octet-stream", "200000", 300ms},
      {"missing file", Reply{.body_file = *dir / "missing"}, 500,
       R"({"error":{"code":"INTERNAL","message":"Reply body file is unreadable"}})", "application/json", "71", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("GET", "/f", c.reply);
    auto cl = client();
    auto started = Clock::now();
    // Lets the uncut cases end the connection as well; the cut ones end it by themselves.
    ASSERT_TRUE(cl.send(get("/f", "Connection: close\r\n")));
    auto raw = cl.read_to_close();
    ASSERT_TRUE(raw);
    EXPECT_GE(Clock::now() - started, c.at_least);
    auto answer = split_answer(*raw);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
    EXPECT_EQ(answer.header("Content-Length"), c.content_length);
    // A plain truth check, so that a failure prints two sizes instead of 200,000 binary bytes.
    EXPECT_TRUE(answer.body == c.body) << answer.body.size() << " bytes instead of " << c.body.size();
  }
}

TEST(DeviceServiceScratch, EachServiceHasItsOwnDirectoryGoneWithIt) {
  // Declared outside the block because the path is examined after both services are gone.
  std::filesystem::path first_dir;
  {
    DeviceService first;
    DeviceService second;
    auto a = first.scratch_directory();
    auto b = second.scratch_directory();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // A second call must hand back the same directory; the fallback "" makes a failed call compare
    // unequal instead of throwing.
    EXPECT_EQ(first.scratch_directory().value_or(""), *a) << "made once";
    EXPECT_TRUE(std::filesystem::is_directory(*a));
    // Leaves a file behind, so the directory is not empty when the service has to remove it.
    std::ofstream(*a / "kept") << "x";
    first_dir = *a;
  }
  EXPECT_FALSE(std::filesystem::exists(first_dir));
}

TEST(DeviceServiceHost, OnlyLoopbackAddressesAreAccepted) {
  // A private address, the any-address, a host name and an empty string. The last shows that empty
  // does not fall back to the default host.
  for (const char* host : {"10.0.0.1", "0.0.0.0", "example.com", ""}) {
    SCOPED_TRACE(host);
    // Construction itself succeeds; the refusal is visible only through start_result() and
    // running().
    DeviceService service({.host = host});
    EXPECT_FALSE(service.start_result());
    EXPECT_FALSE(service.running());
  }
  DeviceService local({.host = "localhost"});
  ASSERT_TRUE(local.start_result());
  EXPECT_EQ(local.base_url(), "http://127.0.0.1:" + std::to_string(local.port()));
}

// ---- the live side ----

using Kind = LiveMessage::Kind;

// Looks up error.code by JSON pointer and gives "" when the object lacks it, so callers can test
// for an envelope by testing for a non-empty code.
std::string error_code_of(const std::string& body) {
  return parse(body).value(json::Json::json_pointer("/error/code"), std::string());
}

class LiveTest : public DeviceServiceTest {
 protected:
  void SetUp() override {
    DeviceServiceTest::SetUp();
    // Two tokens for two devices allow tests to check that frames stay with their device; any
    // other token, or none, gives nullopt and so a 401.
    service.set_live_authorizer([](const Request& request) -> std::optional<std::string> {
      if (request.bearer_token == "secret-1") return "device-1";
      if (request.bearer_token == "secret-2") return "device-2";
      return std::nullopt;
    });
  }

  // The client is a temporary that is gone when this returns, so an accepted connection ends right
  // away. Use it where only the answer matters, and open() where the connection must stay.
  LiveUpgrade upgrade(std::optional<std::string> bearer) { return PlainLiveClient(service.port()).connect(bearer); }

  // The connection lives as long as the returned client, so the caller has to keep it.
  std::unique_ptr<PlainLiveClient> open(const std::string& secret) {
    auto client = std::make_unique<PlainLiveClient>(service.port());
    auto answer = client->connect(secret);
    // Not a fatal check, because those return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(answer.status, 101u) << answer;
    return client;
  }
};

TEST_F(LiveTest, UpgradesNeedABearerTheAuthorizerKnows) {
  struct Case {
    const char* name;
    std::optional<std::string> bearer;
    unsigned status;
  };
  const Case cases[] = {
      {"known", "secret-1", 101},
      {"unknown", "secret-x", 401},
      {"missing", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainLiveClient client(service.port());
    auto answer = client.connect(c.bearer);
    EXPECT_EQ(answer.status, c.status) << answer;
    if (c.status == 101) {
      // No wait is needed: the connection is counted before its 101 is sent, so a client that has
      // read the 101 must find it in the count.
      EXPECT_EQ(service.live_connections("device-1"), 1u);
    } else {
      EXPECT_EQ(error_code_of(answer.body), "UNAUTHORIZED") << answer;
    }
  }
  // The client above went away without a close frame.
  EXPECT_TRUE(service.wait_for_live_connections("device-1", 0, 2s));

  // Takes the authorizer away, after which even a token that worked before is refused.
  service.set_live_authorizer(nullptr);
  auto answer = upgrade("secret-1");
  EXPECT_EQ(answer.status, 401u) << answer;

  auto recorded = service.requests();
  // Three from the cases and one after the authorizer was removed: refused upgrades are recorded
  // like accepted ones.
  ASSERT_EQ(recorded.size(), 4u);
  for (const auto& r : recorded) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/events");
    EXPECT_EQ(r.header("Upgrade"), "websocket");
  }
  EXPECT_EQ(recorded[0].header("Authorization"), "Bearer secret-1");
  EXPECT_EQ(recorded[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(service.live_upgrades(), 4u);
}

TEST_F(LiveTest, RefusedUpgradesGetTheStatusUntilLifted) {
  // Makes `n` upgrades one after another and collects their statuses. Along the way it checks that
  // each refusal carries an error envelope, whichever status it has.
  auto statuses = [&](int n, std::optional<std::string> bearer) {
    std::vector<unsigned> out;
    for (int i = 0; i < n; ++i) {
      auto answer = upgrade(bearer);
      out.push_back(answer.status);
      if (answer.status != 101) {
        EXPECT_FALSE(error_code_of(answer.body).empty()) << answer;
      }
    }
    return out;
  };
  service.refuse_upgrades(503, 2);
  // The budget of two is spent by the first two attempts; the third reaches the authorizer and is
  // accepted.
  EXPECT_EQ(statuses(3, "secret-1"), (std::vector<unsigned>{503, 503, 101}));
  // Refusing comes before looking at the bearer.
  service.refuse_upgrades(429, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(statuses(3, "secret-1"), (std::vector<unsigned>{429, 429, 429}));
  // This token alone would give 401, so the 429 proves that the authorizer was not consulted.
  EXPECT_EQ(statuses(1, "secret-x"), (std::vector<unsigned>{429}));
  service.refuse_upgrades(429, 0);
  EXPECT_EQ(statuses(1, "secret-1"), (std::vector<unsigned>{101}));
  // 3 + 3 + 1 + 1 attempts, with refused ones counted too.
  EXPECT_EQ(service.live_upgrades(), 8u);
}

TEST_F(LiveTest, FramesReachEveryConnectionOfTheDeviceInOrder) {
  auto first = open("secret-1");
  auto second = open("secret-1");
  auto other = open("secret-2");
  EXPECT_EQ(service.live_connections("device-1"), 2u);
  EXPECT_EQ(service.live_connections("device-2"), 1u);

  // Holds a NUL and is not valid UTF-8, so it passes only if binary payloads are neither cut short
  // nor checked as text.
  const std::string bytes("\0\x01\xff", 3);
  EXPECT_EQ(service.send_frame("device-1", LiveFrame::text("{not json")), 2u);
  EXPECT_EQ(service.send_frame("device-1", LiveFrame::binary(bytes)), 2u);
  // A device without connections is no error: the frame goes nowhere and is not kept for later.
  EXPECT_EQ(service.send_frame("nobody", LiveFrame::text("lost")), 0u);
  // Both clients must see the text before the binary frame, the order in which they were sent.
  for (auto* client : {first.get(), second.get()}) {
    EXPECT_EQ(client->next(), LiveMessage::text("{not json"));
    EXPECT_EQ(client->next(), (LiveMessage{Kind::binary, bytes, 0}));
  }

  // What a client sends is read and dropped, pings are answered, and the connection stays.
  ASSERT_TRUE(other->send_text("hello?"));
  ASSERT_TRUE(other->ping());
  EXPECT_EQ(service.send_frame("device-2", LiveFrame::text("for two")), 1u);
  EXPECT_EQ(other->next(), LiveMessage::text("for two"));  // device-1's frames did not come here

  // A client's close ends only its own connection.
  ASSERT_TRUE(first->close());
  // The service learns of the client's close on its own thread some time later, so the count has
  // to be waited for.
  EXPECT_TRUE(service.wait_for_live_connections("device-1", 1, 2s));
  EXPECT_EQ(service.send_frame("device-1", LiveFrame::text("left")), 1u);
  EXPECT_EQ(second->next(), LiveMessage::text("left"));
}

TEST_F(LiveTest, CloseAndDropFramesEndTheConnectionAfterWhatCameBefore) {
  struct Case {
    const char* name;
    LiveFrame frame;
    LiveMessage seen;
  };
  // What the client sees: a close frame brings its code and reason, 1000 and "" by default, while
  // a drop just ends the stream and so has no code.
  const Case cases[] = {
      {"close", LiveFrame::close(), {Kind::closed, "", 1000}},
      {"close with code and reason", LiveFrame::close(4001, "go away"), {Kind::closed, "go away", 4001}},
      {"drop", LiveFrame::drop(), {Kind::ended, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = open("secret-1");
    EXPECT_EQ(service.send_frame("device-1", LiveFrame::text("before")), 1u);
    EXPECT_EQ(service.send_frame("device-1", c.frame), 1u);
    // Checked without waiting: the count must already be down when send_frame() returns, although
    // the frame may still be on its way.
    EXPECT_EQ(service.live_connections("device-1"), 0u);
    EXPECT_EQ(service.send_frame("device-1", LiveFrame::text("after")), 0u);
    // The earlier text is still delivered, because the ending frame queues behind it instead of
    // overtaking it.
    EXPECT_EQ(client->next(), LiveMessage::text("before"));
    EXPECT_EQ(client->next(), c.seen);
  }
}

TEST_F(LiveTest, HoldingFramesGoOutAsGivenAndLeaveTheSocketOpenAndUnread) {
  const std::string masked_text("\x81\x82\x01\x02\x03\x04\x69\x6b", 8);
  struct Case {
    const char* name;
    LiveFrame frame;
    std::string bytes;
  };
  // The close code follows the two frame bytes with its high byte first: 3 * 256 + 233 = 1001.
  const Case cases[] = {
      {"close", LiveFrame::close_and_hold(1001), std::string("\x88\x02\x03\xe9", 4)},
      {"raw", LiveFrame::raw_and_hold(masked_text), masked_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw client is used because the exact bytes matter, and a WebSocket client would react to
    // these frames by itself. `this->` is needed since the new local has the same name.
    auto client = this->client();
    ASSERT_TRUE(
        client.send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Authorization: Bearer secret-1\r\n\r\n"));
    auto switched = client.read_response();
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->result_int(), 101) << *switched;
    EXPECT_EQ(service.send_frame("device-1", c.frame), 1u);
    EXPECT_EQ(service.live_connections("device-1"), 0u);
    // Reads a fixed number of bytes, since waiting for the end would not work on a socket that is
    // meant to stay open.
    EXPECT_EQ(client.read_exactly(c.bytes.size()), c.bytes);
    // The client's close frame (code 1000, masked) gets neither an answer nor the end.
    ASSERT_TRUE(client.send(std::string("\x88\x82\x01\x02\x03\x04\x02\xea", 8)));
    // nullopt means that the end did not come within 300 ms, as opposed to "", which would be an
    // end without data.
    EXPECT_EQ(client.read_to_close(300ms), std::nullopt);
  }
}

TEST_F(LiveTest, DroppedClientsCanComeBackAndStopEndsTheRest) {
  auto one = open("secret-1");
  auto two = open("secret-2");
  // Counts across devices: one connection of each.
  EXPECT_EQ(service.drop_live_connections(), 2u);
  EXPECT_EQ(service.live_connections("device-1"), 0u);
  EXPECT_EQ(service.live_connections("device-2"), 0u);
  EXPECT_EQ(one->next().kind, Kind::ended);
  EXPECT_EQ(two->next().kind, Kind::ended);

  auto again = open("secret-1");
  EXPECT_EQ(service.live_connections("device-1"), 1u);
  // Two at the start and one after the drop. The number covers attempts, so ended connections do
  // not lower it.
  EXPECT_EQ(service.live_upgrades(), 3u);

  service.stop();
  EXPECT_EQ(again->next(1s).kind, Kind::ended);
  EXPECT_EQ(service.live_connections("device-1"), 0u);
  // Sending to a stopped service returns 0 at once and needs no check by the caller.
  EXPECT_EQ(service.send_frame("device-1", LiveFrame::text("x")), 0u);
}

// ---- TLS ----

struct TestIdentity {
  // Both strings are empty when making the certificate failed, which the caller has to check.
  std::string certificate_pem;
  std::string key_pem;
};

// A throw-away self-signed certificate for "localhost" (subject and alternative name).
TestIdentity self_signed_localhost() {
  // The owners carry the matching free function, so the early returns below release both objects.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  // The field counts from zero, so 2 stands for X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from a minute ago until an hour from now, which leaves some room for small clock
  // differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, which keeps ownership, so it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. This copies the name, so it has to follow the
  // line that adds the CN.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the context from which the extensions are built.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return {};
    // Adds a copy, which is why the original is freed right after.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};

  // Runs a PEM writer on a memory buffer and returns the text, or "" if it fails. The buffer
  // belongs to the BIO, so the text is copied out before the BIO is freed.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) return std::string();
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  return {pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }),
          pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// A client context that trusts this one certificate. Being self-signed, it serves as its own
// authority, and no system certificates are loaded.
std::unique_ptr<ssl::context> trusting(const std::string& certificate_pem) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->add_certificate_authority(asio::buffer(certificate_pem), ec);
  EXPECT_FALSE(ec) << ec.message();
  return context;
}

// One HTTPS request that closes the connection: the response, and how the stream ended after it.
struct HttpsOutcome {
  // Set only after the response was read whole; a failed connection, handshake or request leaves
  // it empty.
  std::optional<Response> response;
  // Keeps this starting value when the stream's end was never observed, be it for lack of time or
  // because an earlier step failed.
  boost::system::error_code end = asio::error::timed_out;
};

// Connects synchronously, then chains handshake, write, read and one more read as callbacks. A
// step that fails starts no further one, so the loop runs out of work and the function returns
// early.
HttpsOutcome https_get(std::uint16_t port, ssl::context& trusted, const std::string& target) {
  asio::io_context io;
  beast::ssl_stream<tcp::socket> stream(io, trusted);
  HttpsOutcome outcome;
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return outcome;
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_mode(ssl::verify_peer);
  // Trust in the certificate is not enough; it must also name "localhost", although the connection
  // goes to 127.0.0.1.
  stream.set_verify_callback(ssl::host_name_verification("localhost"));
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  Response response;
  // Like the stream, request, buffer and response above, it must outlive the callbacks, which
  // holds because the loop runs inside this function.
  std::array<char, 16> rest{};
  stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) {
    if (e) return;
    http::async_write(stream, request, [&](boost::system::error_code e, std::size_t) {
      if (e) return;
      http::async_read(stream, buffer, response, [&](boost::system::error_code e, std::size_t) {
        if (e) return;
        outcome.response = response;
        // Reads past the response only to learn how the stream ends: eof after a proper TLS
        // shutdown, another error if the socket just closed.
        stream.async_read_some(asio::buffer(rest), [&](boost::system::error_code e, std::size_t) { outcome.end = e; });
      });
    });
  });
  // Bounds the whole exchange, so a server that never answers or never closes cannot hang the
  // test.
  io.run_for(3s);
  return outcome;
}

TEST(DeviceServiceTls, ServesHttpsAndWssWithTheGivenCertificate) {
  auto identity = self_signed_localhost();
  // Same name and serial as the first one but a different key, so only a real check of the
  // certificate can tell them apart.
  auto stranger = self_signed_localhost();
  ASSERT_FALSE(identity.certificate_pem.empty() || identity.key_pem.empty() || stranger.certificate_pem.empty());
  DeviceService service({.tls = TlsIdentity{identity.certificate_pem, identity.key_pem}});
  ASSERT_TRUE(service.start_result()) << service.start_result().error();
  EXPECT_EQ(service.base_url(), "https://localhost:" + std::to_string(service.port()));
  service.on("GET", "/v1/hello", [&](const Request&) { return service.ok_reply({{"hi", 1}}); });
  // Uses the token itself as the device id, so connecting with "device-1" below listens for that
  // device.
  service.set_live_authorizer([](const Request& r) { return r.bearer_token; });
  auto trusted = trusting(identity.certificate_pem);

  auto outcome = https_get(service.port(), *trusted, "/v1/hello");
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->result_int(), 200u);
  EXPECT_EQ(parse(outcome.response->body())["data"], json::Json({{"hi", 1}}));
  EXPECT_EQ(outcome.end, asio::error::eof) << "not a clean TLS close: " << outcome.end.message();

  TlsLiveClient live(service.port(), *trusted);
  auto answer = live.connect("device-1");
  ASSERT_EQ(answer.status, 101u) << answer;
  EXPECT_EQ(service.send_frame("device-1", LiveFrame::text("secure")), 1u);
  EXPECT_EQ(live.next(), LiveMessage::text("secure"));

  // The test clients really check the certificate: trusting another one, they are turned away.
  auto wrong = trusting(stranger.certificate_pem);
  // The name matches here as well, so it is the unknown key alone that makes the handshake fail.
  EXPECT_FALSE(https_get(service.port(), *wrong, "/v1/hello").response);
  answer = TlsLiveClient(service.port(), *wrong).connect("device-1");
  // Status 0 stands for no HTTP answer at all: the handshake fails before an upgrade request can
  // be sent.
  EXPECT_EQ(answer.status, 0u) << answer;
  // Plain HTTP gets no answer from a TLS port.
  RawClient plain(service.port());
  // Sending still works because the TCP connection is accepted; the text is just no TLS handshake.
  ASSERT_TRUE(plain.send(get("/v1/hello")));
  EXPECT_FALSE(plain.read_response(1s));
}

TEST(DeviceServiceTls, UnusableIdentitiesFailTheStart) {
  auto identity = self_signed_localhost();
  auto other = self_signed_localhost();
  struct Case {
    const char* name;
    TlsIdentity tls;
  };
  // The last case uses two parts that are valid on their own, so it fails only if key and
  // certificate are checked against each other.
  const Case cases[] = {
      {"not PEM", {"certificate", "key"}},
      {"no key", {identity.certificate_pem, ""}},
      {"key of another certificate", {identity.certificate_pem, other.key_pem}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceService service({.tls = c.tls});
    EXPECT_FALSE(service.start_result());
    EXPECT_FALSE(service.running());
  }
}

// ---- the lindevar-dev-service program ----

ChildProcess spawn_program(std::vector<std::string> args) {
  return ChildProcess(LINDEVAR_DEV_SERVICE_PATH, std::move(args));
}

TEST(DevServiceProgram, AnnouncesItsPortServesAndEndsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // With port 0 the system picks the port, so the announced line is the only way to learn it.
    auto child = spawn_program({"--port", "0"});
    ASSERT_GT(child.pid(), 0);
    // Kept in a named variable because the match results below point into it.
    auto line = child.read_line();
    std::smatch m;
    bool matched = std::regex_match(line, m, std::regex(R"(listening http://127\.0\.0\.1:([0-9]+)\n)"));
    EXPECT_TRUE(matched) << line;
    // Skipped when the line is wrong, so the child still gets its signal and is waited for.
    if (matched) {
      RawClient c(static_cast<std::uint16_t>(std::stoi(m[1])));
      ASSERT_TRUE(c.send(get("/v1/anything")));
      auto response = c.read_response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->result_int(), 404u);
    }
    EXPECT_TRUE(child.signal(sig));
    // Exit code 0 shows that the program handled the signal and shut down in order instead of
    // being killed by it.
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(child.read_all(), "");  // nothing after the first line
  }
}

TEST(DevServiceProgram, BadArgumentsGiveUsageAndCodeTwo) {
  // The ports are a missing value, a non-number, one above the maximum of 65535, and a negative.
  // Then come a host that is not loopback and an unknown option. The "--slow" values lack the "="
  // part, lack the method, or give a delay that is not a bare number; even "5ms" is refused.
  const std::vector<std::vector<std::string>> cases = {
      {"--port"}, {"--port", "x1"}, {"--port", "65536"}, {"--port", "-1"}, {"--host", "192.168.1.1"}, {"--verbose"},
      {"--slow", "POST /v1/x"}, {"--slow", "/v1/x=5"}, {"--slow", "POST /v1/x=fast"}, {"--slow", "POST /v1/x=5ms"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    auto child = spawn_program(args);
    ASSERT_GT(child.pid(), 0);
    // Reads the error output to its end before waiting for the exit, so the child cannot block on
    // a full pipe.
    auto err = child.read_all(ChildProcess::Stream::err);
    EXPECT_EQ(child.wait_exit(), 2);
    EXPECT_NE(err.find("usage: lindevar-dev-service"), std::string::npos) << err;
    // Usage goes to the error stream only; a caller waiting for the "listening" line on standard
    // output gets nothing.
    EXPECT_EQ(child.read_all(), "");
  }
}

}  // namespace
}  // namespace lindevar::testing
