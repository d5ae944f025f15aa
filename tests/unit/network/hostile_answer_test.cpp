// The system's HTTP transport (libcurl on Linux, WinHTTP on Windows) against a raw server on
// 127.0.0.1 that answers badly on purpose: bodies without end, lengths past the cap, heads cut
// short. Each answer must end the request with one exact text while memory stays bounded.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>
#else
#include <malloc.h>
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "network/api_client.hpp"
#include "support/run_sync.hpp"
#include "support/scripted_http_server.hpp"

namespace lindevar::network {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;

// The most this process has held in memory since it started.
std::uint64_t peak_resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

constexpr std::uint64_t kMiB = 1 << 20;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps up to 256 MiB of freed blocks in quarantine, beside its shadow memory.
constexpr std::uint64_t kMargin = 512 * kMiB;
#else
constexpr std::uint64_t kMargin = 64 * kMiB;
#endif

TEST(HostileAnswers, EachEndsWithOneTextAndBoundedMemory) {
#if defined(__GLIBC__)
  // Freed bodies leave the process at once, so the peak shows what the budget lets the bodies
  // hold rather than what glibc's per-thread arenas keep of buffers freed on many threads.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  const std::string too_large = "INVALID_RESPONSE: error decoding response body: the answer is larger than 256 MiB";
  const std::string chunk = std::string("100000\r\n") + std::string(kMiB, 'x') + "\r\n";
  const std::string over_cap = std::to_string(kMaxWholeBodyBytes + 1);

  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected;  // "{url}" stands for the request's URL
    bool open_ended;       // the server goes on until the client goes away
    int at_once = 1;       // requests sent side by side, each answered so
  };
  const std::vector<Case> cases = {
      // Endless as far as any client with the cap can tell; the limit only keeps a client
      // without it from taking this machine's memory.
      {"endless chunked body",
       {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        .repeat = chunk,
        .repeat_limit = 2 * kMaxWholeBodyBytes},
       too_large,
       true},
      // Together they may hold no more than one could: each fails once the budget runs out.
      {"eight endless chunked bodies at once",
       {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        .repeat = chunk,
        .repeat_limit = 2 * kMaxWholeBodyBytes},
       too_large,
       true,
       8},
      // The server then sends nothing: a client that waited for the body would run into its time limit.
      {"Content-Length above the cap",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + over_cap + "\r\n\r\n", .hold = true},
       too_large,
       true},
      {"error answer with Content-Length above the cap",
       {.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + over_cap + "\r\n\r\n", .hold = true},
       "HTTP_500 Internal Server Error: Request failed",
       true},
      {"status line then close",
       {.raw = "HTTP/1.1 200 OK\r\n"},
       "NETWORK_UNAVAILABLE: error sending request for url ({url}): the connection closed before the answer's "
       "head was complete",
       false},
      {"part of the headers slowly, then close",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Slow: y", .piece_size = 9, .piece_gap = 20ms},
       "NETWORK_UNAVAILABLE: error sending request for url ({url}): the connection closed before the answer's "
       "head was complete",
       false},
  };

  runtime::Runtime runtime{2};
  ScriptedHttpServer server;
  // A time limit well above what the endless bodies need, so only the cap can end them, also on a
  // machine busy with other tests (eight at once took 26 s there). A case that runs into it fails,
  // and ends the test, so the limit is waited out once at most.
  constexpr auto transport_limit = 40s;
  ApiClient api = new_api_client(server.base_url(), make_system_http_transport({2000ms, transport_limit}).value());
  std::size_t open_ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("GET", "/v1/feed", c.reply);
    std::vector<std::future<Result<json::Json>>> results;
    for (int i = 0; i < c.at_once; ++i)
      results.push_back(boost::asio::co_spawn(runtime.executor(),
                                              send_api_request({"GET", "/v1/feed", std::nullopt, "t", api}),
                                              boost::asio::use_future));
    std::string expected = c.expected;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, api.base_url + "/v1/feed");
    // The transport's own limit ends every request; past it, something else is stuck.
    const auto deadline = std::chrono::steady_clock::now() + transport_limit + 5s;
    for (auto& pending : results) {
      if (pending.wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "a request outlived the transport's time limit";
        return;
      }
      auto result = pending.get();
      ASSERT_FALSE(result);
      ASSERT_EQ(result.error(), expected);
    }
    EXPECT_EQ(whole_body_bytes_held(), 0u) << "every body's memory went back to the budget";
    if (!c.open_ended) continue;

    // Each transfer was dropped: the server sees its client go, and did not get to write much past the cap.
    open_ended += c.at_once;
    auto gone = server.wait_for_clients_gone(open_ended, 10s);
    ASSERT_EQ(gone.size(), open_ended) << "a client still holds its connection";
    EXPECT_LT(gone.back(), kMaxWholeBodyBytes + 64 * kMiB);
  }
  // Beside the one body (or the bodies that share its budget): the program, the runtime, the server and the transfer's own buffers
  // (about 25 MiB on Linux and under Wine).
  const std::uint64_t peak = peak_resident_bytes();
  EXPECT_GE(peak, kMaxWholeBodyBytes) << "the measure sees the body that was read";
  EXPECT_LT(peak, kMaxWholeBodyBytes + kMargin) << peak / kMiB << " MiB";
  std::size_t requests = 0;
  for (const auto& c : cases) requests += c.at_once;
  EXPECT_EQ(server.request_count(), requests) << "nothing retried";
}

}  // namespace
}  // namespace lindevar::network
