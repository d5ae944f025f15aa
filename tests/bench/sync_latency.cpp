// Copy-to-clipboard latency between two trusted lindevar-driver processes synced through the
// stand-in service, and what a trusted driver costs while nothing happens. Prints figures.
//
//   lindevar-bench-sync [--runs N] [--idle-seconds S]
//
// A copy travels: A reads it at once, uploads it at A's next tick; the service tells B
// ("feed.changed"); B reads the feed at its next tick and writes the text at the tick after that.
// Each device ticks at a fixed rate, so its tick times are known from the requests it sends (an
// upload or a feed read leaves right at a tick). Latency with instant work would be the time from
// the copy to B's second tick after A's; the rest is what the work itself costs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "json/json.hpp"
#include "support/device_service/device_model.hpp"
#include "support/device_service/device_service.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver/test_clients.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;
using bench::fail;
using bench::percentile;
using bench::invoke;
using driver_test::send;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
constexpr auto kTick = 1000ms;

std::optional<std::string> clipboard_text(DriverProcess& driver) {
  auto answer =
      send(driver.port(), {.method = boost::beast::http::verb::get, .target = "/clipboard", .token = driver.token()});
  if (!answer || answer->status != 200u) return std::nullopt;
  auto body = json::parse_document(answer->body);
  if (!body || !(*body)["text"].is_string()) return std::nullopt;
  return (*body)["text"].get<std::string>();
}

void put_clipboard(DriverProcess& driver, const std::string& text) {
  auto answer =
      send(driver.port(),
           {.target = "/clipboard", .token = driver.token(), .body = json::write_compact(json::Json{{"text", text}})});
  if (!answer || answer->status != 200u) fail("could not put a text on A's clipboard");
}

// Requests as the service received them, with the moment each arrived.
class Arrivals {
 public:
  struct Entry {
    Clock::time_point at;
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
  };
  explicit Arrivals(DeviceService& service) {
    service.set_request_observer([this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      entries_.push_back(
          {Clock::now(), request.method, request.target, request.header("Authorization").value_or(""), request.body});
    });
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The phase of a fixed-rate ticker, from moments that each came shortly after one of its ticks:
// the earliest of them within the period, taken circularly around the first.
Clock::time_point tick_phase(const std::vector<Clock::time_point>& moments) {
  const auto origin = moments.front();
  auto earliest = Clock::duration::max();
  for (auto moment : moments) {
    auto offset = (moment - origin) % kTick;
    if (offset < Clock::duration::zero()) offset += kTick;
    if (offset > kTick / 2) offset -= kTick;
    earliest = std::min(earliest, offset);
  }
  return origin + earliest;
}

// The first tick of the ticker at or after `moment`.
Clock::time_point next_tick(Clock::time_point phase, Clock::time_point moment) {
  auto since = moment - phase;
  auto ticks = since / kTick + (since % kTick > Clock::duration::zero() ? 1 : 0);
  if (since < Clock::duration::zero()) ticks = since / kTick;
  return phase + ticks * kTick;
}

struct ProcessSample {
  double cpu_seconds = 0;
  long rss_kib = 0;
};

ProcessSample sample_process(pid_t pid) {
  ProcessSample sample;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() < 13) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  sample.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks_per_second;  // utime, stime
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) sample.rss_kib = std::stol(line.substr(6));
  }
  return sample;
}

int run(int runs, int idle_seconds) {
  DeviceService service;
  if (!service.start_result()) fail("the stand-in service did not start");
  DeviceModel model(service);
  Arrivals arrivals(service);
  DriverProcess a({}, service.base_url());
  DriverProcess b({}, service.base_url());
  if (!a.read_announcement() || !b.read_announcement()) fail("a driver did not start");

  invoke(a, "create_group", {{"name", "Bench"}});
  auto invite = invoke(a, "issue_invite");
  invoke(b, "join_group", {{"code", invite["code"]}, {"name", "Bench B"}});
  auto pending = invoke(a, "list_pending_pairings");
  if (pending.size() != 1) fail("no pairing request");
  invoke(a, "approve_pairing", {{"id", pending[0]["id"]}});
  if (invoke(b, "pairing_status")["status"] != "approved") fail("B was not approved");
  const std::string b_id = invoke(b, "state")["deviceId"].get<std::string>();
  if (!service.wait_for_live_connections(b_id, 1, 10s)) fail("B's event stream did not connect");
  std::this_thread::sleep_for(2s);  // both runtimes have read the feed once

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 999);
  struct Run {
    std::string text;
    Clock::time_point copied, applied;
  };
  std::vector<Run> done;
  for (int i = 0; i < runs; ++i) {
    // A random pause puts the copies at every phase of the ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    Run current{"bench " + std::to_string(i) + " " + std::to_string(random()), {}, {}};
    current.copied = Clock::now();
    put_clipboard(a, current.text);
    const auto limit = current.copied + 10s;
    while (clipboard_text(b) != current.text) {
      if (Clock::now() > limit) fail("run " + std::to_string(i) + ": the text never reached B");
      std::this_thread::sleep_for(1ms);
    }
    current.applied = Clock::now();
    done.push_back(std::move(current));
  }

  // Each run's upload from A and B's first feed read after it.
  const auto entries = arrivals.entries();
  std::string a_bearer;
  std::vector<Clock::time_point> uploads, feed_reads_b, a_ticks, b_ticks;
  for (const auto& run : done) {
    auto upload = std::find_if(entries.begin(), entries.end(), [&](const Arrivals::Entry& e) {
      return e.method == "POST" && e.target == "/v1/transfers/text" &&
             e.body.find(json::write_compact(json::Json(run.text))) != std::string::npos;
    });
    if (upload == entries.end()) fail("no upload seen for " + run.text);
    a_bearer = upload->authorization;
    auto read = std::find_if(upload, entries.end(), [&](const Arrivals::Entry& e) {
      return e.method == "GET" && e.target.starts_with("/v1/feed") && e.authorization != a_bearer;
    });
    if (read == entries.end()) fail("no feed read by B seen for " + run.text);
    uploads.push_back(upload->at);
    feed_reads_b.push_back(read->at);
  }
  for (const auto& e : entries) {
    if (e.authorization == a_bearer && (e.target == "/v1/transfers/text" || e.target.starts_with("/v1/feed")))
      a_ticks.push_back(e.at);
    else if (e.target.starts_with("/v1/feed") && !e.authorization.empty())
      b_ticks.push_back(e.at);
  }
  const auto phase_a = tick_phase(a_ticks);
  const auto phase_b = tick_phase(b_ticks);

  std::vector<double> latency, by_ticks, unexplained, upload_after_tick, read_after_tick;
  double latency_sum = 0, unexplained_sum = 0;
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& run = done[i];
    const auto tick_a = next_tick(phase_a, run.copied);
    const auto poll_tick_b = next_tick(phase_b, tick_a + 1ns);
    const auto ideal = poll_tick_b + kTick - run.copied;
    const double total = Ms(run.applied - run.copied).count();
    latency.push_back(total);
    by_ticks.push_back(Ms(ideal).count());
    unexplained.push_back(total - Ms(ideal).count());
    upload_after_tick.push_back(Ms(uploads[i] - next_tick(phase_a, uploads[i] - kTick / 2)).count());
    read_after_tick.push_back(Ms(feed_reads_b[i] - next_tick(phase_b, feed_reads_b[i] - kTick / 2)).count());
    latency_sum += total;
    unexplained_sum += total - Ms(ideal).count();
  }

  std::printf("two-device sync, %d runs (copy on A until B's clipboard holds the text)\n", runs);
  std::printf("  latency:             median %7.1f ms   p99 %7.1f ms   min %7.1f ms   max %7.1f ms\n",
              percentile(latency, 50), percentile(latency, 99), percentile(latency, 1), percentile(latency, 100));
  std::printf("  waiting for ticks:   median %7.1f ms\n", percentile(by_ticks, 50));
  std::printf("  not explained:       median %7.1f ms   p99 %7.1f ms   share of all latency %.2f %%\n",
              percentile(unexplained, 50), percentile(unexplained, 99), 100.0 * unexplained_sum / latency_sum);
  std::printf("  A's upload after its tick: median %.1f ms; B's feed read after its tick: median %.1f ms\n",
              percentile(upload_after_tick, 50), percentile(read_after_tick, 50));
  std::fflush(stdout);

  // The idle cost: both devices trusted, watching and connected, nothing copied.
  std::this_thread::sleep_for(2s);
  const auto start = Clock::now();
  const auto before = sample_process(a.pid());
  long peak_rss = before.rss_kib;
  for (int s = 0; s < idle_seconds; ++s) {
    std::this_thread::sleep_for(1s);
    peak_rss = std::max(peak_rss, sample_process(a.pid()).rss_kib);
  }
  const auto after = sample_process(a.pid());
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("idle trusted driver over %.0f s: CPU %.3f %% of one core (%.3f s), RSS %ld KiB (peak %ld KiB)\n",
              elapsed, 100.0 * (after.cpu_seconds - before.cpu_seconds) / elapsed,
              after.cpu_seconds - before.cpu_seconds, after.rss_kib, peak_rss);

  a.stop(SIGTERM);
  b.stop(SIGTERM);
  return 0;
}

}  // namespace
}  // namespace lindevar::testing

int main(int argc, char** argv) {
  lindevar::testing::bench::program_name = "lindevar-bench-sync";
  int runs = 50;
  int idle_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) lindevar::testing::bench::fail("bad value for " + option);
    if (option == "--runs")
      runs = value;
    else if (option == "--idle-seconds")
      idle_seconds = value;
    else
      lindevar::testing::bench::fail("unknown option " + option);
  }
  if (argc % 2 == 0) lindevar::testing::bench::fail("usage: lindevar-bench-sync [--runs N] [--idle-seconds S]");
  return lindevar::testing::run(runs, idle_seconds);
}
