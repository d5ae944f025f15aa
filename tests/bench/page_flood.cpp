// How long the user's browser waits for the page while another local program floods the driver's
// page host with connections that stall. Prints figures.
//
//   lindevar-bench-page-flood [--connections N] [--kind K] [--seconds S] [--driver PATH]
//                             [--launch-url-file F]
//
// For each kind of flood (or only K: partial_head, silent_upgrade, silent_hello, begun_claim,
// slow_pipeline, unanswered_close, wrong_launch, wrong_resume), N connections that are each opened
// again as soon as the host ends them; meanwhile a plain GET / twice a second, each on a new
// connection, for S seconds after a warm-up. Prints each request's wait: median, 90th percentile,
// the longest, and how many got no answer within 6 s or at all (the probe gives up after 15 s).
// --driver runs another build of lindevar-driver, to compare with. --launch-url-file writes a
// fresh launch URL of the page to F when each flood has warmed up, for a browser opened on it by
// hand or by a script.
//
// A wrong claim is refused with a close frame, which the host can write unless its send buffer is
// full. So the claiming kinds watch the host's end of each connection through the system's socket
// diagnostics (socket_diag.hpp) and fill its buffer with pongs to the brim before they claim; a
// second line says how many claims left with it full and what the host then did.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/socket_diag.hpp"
#include "support/device_service/device_model.hpp"
#include "support/device_service/device_service.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver/test_clients.hpp"
#include "support/page_flood.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;
using bench::fail;
using bench::percentile;
using bench::invoke;
using bench::SocketDiag;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto kWarmUp = 3s;
constexpr auto kProbeEvery = 500ms;
constexpr auto kProbeLimit = 15s;
constexpr auto kSlow = 6s;

struct Options {
  int connections = 300;
  std::optional<PageFlood::Kind> kind;
  int seconds = 20;
  std::string driver = LINDEVAR_DRIVER_PATH;
  std::string launch_url_file;
};

std::string launch_url(DriverProcess& driver) {
  auto answer = driver_test::send(driver.port(), {.target = "/page/launch", .token = driver.token()});
  if (!answer || answer->status != 200u) fail("the driver gave no launch URL");
  auto body = json::parse_document(answer->body);
  if (!body || !(*body)["url"].is_string()) fail("the driver's launch answer has no URL");
  return (*body)["url"].get<std::string>();
}

// GET / as a browser asks for it; its wait in seconds, or nullopt when no answer came in time.
std::optional<double> probe(std::uint16_t port) {
  const auto started = Clock::now();
  auto answer = driver_test::send(port, {.method = boost::beast::http::verb::get,
                                         .target = "/",
                                         .host = "127.0.0.1:" + std::to_string(port),
                                         .within = kProbeLimit});
  if (!answer || answer->status != 200u) return std::nullopt;
  return Seconds(Clock::now() - started).count();
}

void measure(const Options& options, DriverProcess& driver, std::uint16_t port, PageFlood::Kind kind) {
  // Only the flood's thread asks, and the flood ends first.
  SocketDiag diag;
  PageFlood flood(port);
  if (PageFlood::claims(kind))
    flood.watch_host([&diag, port](std::uint16_t flood_port) { return diag.loopback(port, flood_port); });
  flood.start(kind, options.connections);
  std::this_thread::sleep_for(kWarmUp);
  if (!options.launch_url_file.empty()) {
    std::ofstream(options.launch_url_file) << launch_url(driver) << "\n";
  }

  std::mutex mutex;
  std::vector<double> waits;
  int unanswered = 0;
  std::vector<std::thread> probes;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  for (auto next = Clock::now(); next < end; next += kProbeEvery) {
    std::this_thread::sleep_until(next);
    probes.emplace_back([&] {
      const auto wait = probe(port);
      std::lock_guard lock(mutex);
      if (wait)
        waits.push_back(*wait);
      else
        ++unanswered;
    });
  }
  for (auto& thread : probes) thread.join();
  const int asked = static_cast<int>(probes.size());
  const auto slow = std::count_if(waits.begin(), waits.end(), [](double w) { return w > Seconds(kSlow).count(); });
  std::printf("%-17s %5d conns  %3d asked  %3d answered (%ld within %llds)  ", PageFlood::name(kind),
              options.connections, asked, static_cast<int>(waits.size()), static_cast<long>(waits.size() - slow),
              static_cast<long long>(kSlow.count()));
  if (waits.empty())
    std::printf("no answer at all  (flood: %d made, %d ended by the host)\n", flood.opened(), flood.ended());
  else
    std::printf("median %.2f s  p90 %.2f s  longest %.2f s  (flood: %d made, %d ended by the host)\n",
                percentile(waits, 50), percentile(waits, 90), *std::max_element(waits.begin(), waits.end()),
                flood.opened(), flood.ended());
  if (PageFlood::claims(kind)) {
    const auto claims = flood.claim_counts();
    const int sent = claims.sure + claims.unsure;
    std::printf(
        "%-17s claims: %d sent with the host's send buffer full, %d not; then the refusal held %d, "
        "written %d, not seen %d; %d connections ended before their claim; %.0f ms to fill (mean); "
        "%d relearnings\n",
        "", claims.sure, claims.unsure, claims.held, claims.written, claims.unseen, claims.ended_early,
        sent ? 1000 * claims.fill_seconds / sent : 0.0, claims.relearned);
  }
  std::fflush(stdout);
}

int run(const Options& options) {
  DeviceService service;
  if (!service.start_result()) fail("the stand-in service did not start");
  DeviceModel model(service);
  DriverProcess driver({}, service.base_url(), options.driver);
  if (!driver.read_announcement()) fail("the driver did not start: " + driver.line());
  // A trusted device: a browser opened on the launch URL shows the workspace.
  invoke(driver, "create_group", {{"name", "Flood bench"}});
  std::smatch port;
  const std::string url = launch_url(driver);
  if (!std::regex_search(url, port, std::regex(R"(^http://127\.0\.0\.1:([0-9]+)/)"))) fail("launch URL " + url);
  const auto page_port = static_cast<std::uint16_t>(std::stoi(port[1]));

  std::printf("page host on port %u; GET / every %lld ms for %d s after a %lld s warm-up\n", page_port,
              static_cast<long long>(kProbeEvery.count()), options.seconds, static_cast<long long>(kWarmUp.count()));
  for (PageFlood::Kind kind : PageFlood::kKinds)
    if (!options.kind || *options.kind == kind) {
      measure(options, driver, page_port, kind);
      // The host ends what is left of the flood before the next.
      std::this_thread::sleep_for(1s);
    }
  return 0;
}

}  // namespace
}  // namespace lindevar::testing

int main(int argc, char** argv) {
  using lindevar::testing::PageFlood;
  lindevar::testing::bench::program_name = "lindevar-bench-page-flood";
  const std::string usage =
      "usage: lindevar-bench-page-flood [--connections N] [--kind K] [--seconds S] [--driver PATH] "
      "[--launch-url-file F]";
  lindevar::testing::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) lindevar::testing::bench::fail(usage);
    const std::string value = argv[++i];
    if (option == "--connections" && std::atoi(value.c_str()) > 0) {
      options.connections = std::atoi(value.c_str());
    } else if (option == "--seconds" && std::atoi(value.c_str()) > 0) {
      options.seconds = std::atoi(value.c_str());
    } else if (option == "--driver") {
      options.driver = value;
    } else if (option == "--launch-url-file") {
      options.launch_url_file = value;
    } else if (option == "--kind") {
      for (PageFlood::Kind kind : PageFlood::kKinds)
        if (value == PageFlood::name(kind)) options.kind = kind;
      if (!options.kind) lindevar::testing::bench::fail("no flood kind " + value + "\n" + usage);
    } else {
      lindevar::testing::bench::fail(usage);
    }
  }
  return lindevar::testing::run(options);
}
