/*
 * Stamps messages, flattens them to one line and passes them to a replaceable sink. One mutex
 * guards the stored sink and is still held while the sink runs, so a sink must not call back into
 * these functions: the mutex is not recursive.
 */
#include "util/program_log.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "util/time.hpp"

namespace lindevar::util {

namespace {

// A function-local static is built on first use, so logging during another file's static
// initialisation finds it ready.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& log_sink() {
  static LogSink sink;
  return sink;
}

// A message that came from outside (an error text) must not start a line of its own.
std::string one_line(std::string_view message) {
  std::string line(message);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

std::string stamp_now() {
  auto stamp = format_rfc3339(now_utc());
  // A clock reading outside years 0000-9999 cannot be formatted; the line is then kept with "-" as
  // its stamp.
  return stamp ? *stamp : std::string("-");
}

std::string log_line(std::string_view message) {
  std::string line = stamp_now();
  line += ' ';
  line += one_line(message);
  line += '\n';
  return line;
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

void log_event(std::string_view message) {
  std::lock_guard lock(log_mutex());
  if (log_sink()) log_sink()(log_line(message));
}

void log_failure(std::string_view message) {
  std::lock_guard lock(log_mutex());
  const std::string text = one_line(message);
  std::fprintf(stderr, "lindevar: %s\n", text.c_str());
  if (log_sink()) log_sink()(log_line(message));
}

}  // namespace lindevar::util
