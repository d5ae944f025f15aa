#pragma once

// lindevar-driver run as a child process against a device service, with the address and token it
// announces on its first line.

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace lindevar::testing {

// LINDEVAR_DRIVER_PATH is the program's path, defined by the target that uses this.
class DriverProcess {
 public:
  // The caller's environment with the device service's address in place of any other; `program`:
  // another build of the driver, to compare with.
  DriverProcess(std::vector<std::string> args, const std::string& api_url, std::string program = LINDEVAR_DRIVER_PATH)
      : child_(std::move(program), std::move(args), {"LINDEVAR_DEVICE_API_URL=" + api_url}) {}

  bool spawned() const { return child_.pid() > 0; }
  pid_t pid() const { return child_.pid(); }
  // Reads the announcement; false when it does not come or has the wrong form.
  bool read_announcement() {
    line_ = child_.read_line();
    std::smatch m;
    if (!std::regex_match(line_, m,
                          std::regex(R"(listening http://127\.0\.0\.1:([0-9]+) token=([A-Za-z0-9_-]{43})\n)")))
      return false;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
    return true;
  }
  // Signals the child and returns its exit code (-1 when it had to be killed).
  int stop(int signal_number) {
    child_.signal(signal_number);
    return reap();
  }
  int reap() { return child_.wait_exit(); }

  std::string read_err() { return child_.read_all(ChildProcess::Stream::err); }
  std::string read_out() { return child_.read_all(); }
  const std::string& line() const { return line_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  ChildProcess child_;
  std::string line_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace lindevar::testing
