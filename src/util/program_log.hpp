#pragma once

// The program's own log: a line for each thing a person may want to know happened (the page has
// loaded, the page has read its state) or went wrong. The entry decides where lines go (on Linux
// the file LINDEVAR_LOG names); until then they go nowhere. Failures go to the error stream as well,
// logged or not. Any thread.

#include <functional>
#include <string_view>

namespace lindevar::util {

// Takes each line: its UTC time (RFC 3339), a blank, the message with any line break made a blank,
// and a newline. Called under a lock, one line at a time. An empty sink drops every line.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

void log_event(std::string_view message);
// To the error stream too.
void log_failure(std::string_view message);

}  // namespace lindevar::util
