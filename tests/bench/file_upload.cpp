// Upload throughput of a trusted lindevar-driver sending one 100 MiB file to the stand-in service,
// beside `curl -T` of the same file to the same service, and the sender's peak resident memory.
// Prints figures.
//
//   lindevar-bench-upload [--mib N]
//
// Both uploads go to the service's real upload route: curl's into a transfer announced for a
// device of its own, so the service does the same work (count, hash, store) for both.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "json/json.hpp"
#include "platform/crypto.hpp"
#include "support/device_service/device_model.hpp"
#include "support/device_service/device_service.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver/test_clients.hpp"
#include "util/base64.hpp"

namespace lindevar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::fail;
using bench::invoke;
using driver_test::send;
using Clock = std::chrono::steady_clock;

// A kibibyte figure from /proc/PID/status ("VmHWM", "VmRSS").
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the whole key match, not just its beginning. std::stol skips the padding and
    // stops at the unit. A process that is gone, or a missing key, gives -1.
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Runs a shell command and gives what it printed.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose reports the command's exit status, so a command that fails ends the benchmark. Only
    // standard output is collected in `out`; error text goes straight to the terminal or wherever
    // stderr points.
    if (::pclose(pipe) != 0) fail("failed: " + command + "\n" + out);
  } else {
    fail("cannot run: " + command);
  }
  return out;
}

// With --fail-with-body curl exits non-zero on an HTTP error but still prints the body, so
// capture() can show the service's answer. The arguments become part of a shell command, so
// callers must quote them.
json::Json curl_json(const std::string& arguments) {
  auto answer = json::parse_document(capture("curl -sS --fail-with-body " + arguments));
  if (!answer || !(*answer)["data"].is_object()) fail("unexpected answer to curl " + arguments);
  return (*answer)["data"];
}

std::string random_secret() {
  std::uint8_t bytes[32];
  if (!platform::random_bytes(bytes)) fail("no random bytes");
  // The base64url alphabet has no quotes or blanks, so the text can stand inside a single-quoted
  // shell argument.
  return util::base64url_encode(bytes);
}

double mib_per_second(std::uint64_t bytes, Clock::duration elapsed) {
  // 104'857'600 bytes in half a second give 200 MiB/s.
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

int run(std::uint64_t mib) {
  const std::uint64_t size = mib * 1024 * 1024;
  DeviceService service;
  if (!service.start_result()) fail("the stand-in service did not start");
  DeviceModel model(service);

  // The process id keeps runs at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("lindevar-bench-upload-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "payload.bin";
  {
    // The inner scope closes the stream, which flushes the payload to the file before the driver
    // or curl reads it.
    std::ofstream out(file, std::ios::binary);
    // The fixed seed gives the same payload on each run, and random words leave nothing for
    // compression to gain.
    std::mt19937_64 random(42);
    // 65536 words are 512 KiB, so a payload of any size is written without holding it in memory.
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& word : block) word = random();
      const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }

  DriverProcess driver({}, service.base_url());
  if (!driver.read_announcement()) fail("the driver did not start");
  invoke(driver, "create_group", {{"name", "Bench"}});
  // The dialog's answer has to be in place before pick_files asks for it.
  auto scripted = send(driver.port(), {.target = "/dialogs",
                                       .token = driver.token(),
                                       .body = json::write_compact(json::Json{{"open", {file.string()}}})});
  if (!scripted || scripted->status != 200u) fail("could not script the open dialog");
  const auto picked = invoke(driver, "pick_files");
  if (picked.size() != 1) fail("the pick did not return one file");
  // Taken after the pick and before the clock starts, so neither the pick nor reading /proc counts
  // towards the send.
  const long rss_before = status_kib(driver.pid(), "VmRSS");

  const auto sent_at = Clock::now();
  // The source id from the pick stands for the file; the timed span is the whole call, up to the
  // driver's answer.
  invoke(driver, "send_files", {{"sourceIds", {picked[0]["sourceId"]}}, {"ttlSeconds", 3600}});
  const auto driver_time = Clock::now() - sent_at;
  // VmHWM is the highest resident size since the process started, so it can stem from work before
  // the send. It must be read while the driver still runs.
  const long peak = status_kib(driver.pid(), "VmHWM");

  // curl -T into a transfer of a device of its own.
  const std::string secret = random_secret();
  // All three curl requests below carry this secret, which makes them come from one device.
  const std::string auth = "-H 'Authorization: Bearer " + secret + "' ";
  curl_json(auth +
            "-H 'Content-Type: application/json' -d '{\"name\":\"curl\",\"platform\":\"linux\",\"requestId\":\"" +
            std::string("7d3f1a52-5a8e-4c1e-9d0b-3c2a1b0e9f11") + "\"}' " + service.base_url() + "/v1/groups");
  // The body is passed in single quotes, so no value in it may contain one.
  const auto transfer =
      curl_json(auth + "-H 'Content-Type: application/json' -d '" +
                json::write_compact(json::Json{
                    {"captureId", "0b8e6f0e-2f7a-4d7b-8a59-1f2e3d4c5b6a"},
                    {"files", {{{"mimeType", "application/octet-stream"}, {"name", "payload.bin"}, {"size", size}}}},
                    {"ttlSeconds", 3600}}) +
                "' " + service.base_url() + "/v1/transfers/files");
  // The upload address is built from the ids in the service's answer, so the announcement has to
  // succeed first.
  const std::string url = service.base_url() + "/v1/transfers/" + transfer["transferId"].get<std::string>() +
                          "/files/" + transfer["files"][0]["id"].get<std::string>();
  const auto curl_at = Clock::now();
  // The empty 'Expect:' stops curl from sending "Expect: 100-continue" and waiting for a go-ahead,
  // which would add to the measured time. The span also includes starting the shell and curl.
  capture("curl -sS --fail-with-body -o /dev/null " + auth +
          "-H 'Expect:' -H 'Content-Type: application/octet-stream' -T '" + file.string() + "' '" + url + "'");
  const auto curl_time = Clock::now() - curl_at;

  std::printf("one %llu MiB file to the stand-in service on loopback\n", static_cast<unsigned long long>(mib));
  std::printf("  lindevar-driver send_files: %8.1f MiB/s (%.2f s, announce + upload + complete)\n",
              mib_per_second(size, driver_time), std::chrono::duration<double>(driver_time).count());
  std::printf("  curl -T:                    %8.1f MiB/s (%.2f s, upload only)\n", mib_per_second(size, curl_time),
              std::chrono::duration<double>(curl_time).count());
  std::printf("  sender's resident memory:   %ld KiB before the send, peak %ld KiB (process lifetime)\n", rss_before,
              peak);

  // The driver is stopped before the payload it was given is deleted. The error_code overload
  // keeps a failed clean-up from throwing once the figures are printed.
  driver.stop(SIGTERM);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}

}  // namespace
}  // namespace lindevar::testing

int main(int argc, char** argv) {
  // Set before the options are read, because a usage error already prints this name.
  lindevar::testing::bench::program_name = "lindevar-bench-upload";
  std::uint64_t mib = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // std::atoi gives 0 for text that is not a number, so "--mib x", "--mib 0" and a lone "--mib"
    // all end in the usage message. The ++i below consumes the value.
    if (option == "--mib" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
      mib = static_cast<std::uint64_t>(std::atoi(argv[++i]));
    else
      lindevar::testing::bench::fail("usage: lindevar-bench-upload [--mib N]");
  }
  return lindevar::testing::run(mib);
}
