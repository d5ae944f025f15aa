#pragma once

// The background services a trusted device runs, as ports, and what AppState keeps of each while
// it runs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "network/api_client.hpp"
#include "platform/win32/win32_api.hpp"
#include "runtime/watch.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::core {

// Which session a background service serves: a digest of that session's secret, so a service
// started for an earlier session is told apart without keeping another copy of the secret.
std::string session_tag(std::string_view secret);

// The running device-event stream: the sending side of its stop signal. Setting it to true, or
// dropping the handle, stops the stream.
struct EventStreamHandle {
  runtime::WatchSender<bool> stop;
  std::string session_tag;
};

// What the program can ask of a running clipboard runtime. Dropping it stops the runtime.
class ClipboardRuntimeHandle {
 public:
  virtual ~ClipboardRuntimeHandle() = default;
  virtual bool watching() const = 0;
  // Sets the watching flag and raises the generation, also when the value does not change.
  virtual void set_watching(bool watching) = 0;
  // Asks the runtime to read the feed again.
  virtual void raise_feed_resync() = 0;
  // Stops the runtime and blocks until its listener thread has ended. Afterwards the handle
  // holds nothing.
  virtual void stop_and_wait() = 0;
};

struct ClipboardRuntime {
  std::unique_ptr<ClipboardRuntimeHandle> handle;
  std::string session_tag;
};

// The background services a trusted device runs, as ports: the real ones join with their own
// code; tests put fakes here.
struct BackgroundServices {
  // Runs the device-event stream until `stop` turns true or closes.
  std::function<boost::asio::awaitable<void>(shell::AppHandlePtr, network::ApiClient, std::string secret,
                                             runtime::WatchReceiver<bool> stop)>
      event_stream_task;
  // Starts the clipboard runtime on the shell's clipboard; completes once its listener is ready or
  // has failed.
  std::function<boost::asio::awaitable<Result<std::unique_ptr<ClipboardRuntimeHandle>>>(
      platform::win32::Win32Api&, network::ApiClient, std::string secret, std::string device_id)>
      start_clipboard_runtime;
};

}  // namespace lindevar::core
