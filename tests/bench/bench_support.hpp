#pragma once

// What the benchmark programs share: ending on a failure, and driving lindevar-driver.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver/test_clients.hpp"

namespace lindevar::testing::bench {

// The program's name for its error messages; each benchmark sets it first thing.
inline std::string program_name = "lindevar-bench";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_name.c_str(), what.c_str());
  std::exit(1);
}

// The p-th percentile of `values` (not empty), by the nearest rank.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// A command of the driver's core; its result, or the program ends.
inline json::Json invoke(DriverProcess& driver, const std::string& command,
                         const json::Json& args = json::Json::object()) {
  auto answer = driver_test::send(
      driver.port(), {.target = "/invoke/" + command, .token = driver.token(), .body = json::write_compact(args)});
  if (!answer || answer->status != 200u) fail(command + ": " + (answer ? answer->body : "no answer"));
  auto value = json::parse_document(answer->body);
  if (!value) fail(command + ": not JSON");
  return *value;
}

}  // namespace lindevar::testing::bench
