#pragma once

// The background side of clipboard sync for one trusted session: the listener, its bridge thread
// and one asynchronous task that captures what the user copies, uploads it, writes texts that
// other devices sent, and empties the clipboard when a synced text expires. The rest of the
// program reaches it only through the ClipboardRuntime handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "clipboard/clipboard_listener.hpp"
#include "clipboard/feed_tasks.hpp"
#include "network/api_client.hpp"
#include "platform/win32/win32_api.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"
#include "util/result.hpp"

namespace lindevar::clipboard {

inline constexpr std::chrono::steady_clock::duration RUNTIME_TICK = std::chrono::seconds(1);
inline constexpr std::chrono::steady_clock::duration FEED_RETRY_DELAY = std::chrono::seconds(5);
inline constexpr std::uint8_t APPLY_BUSY_RETRIES = 5;
inline constexpr std::uint32_t CLIPBOARD_TTL_SECONDS = 900;

// The task's event sources; the value is the source's bit and its place in the wait's order.
enum class RuntimeEventKind : unsigned {
  stop_changed = 0,
  state_changed = 1,
  resync_changed = 2,
  feed_done = 3,
  upload_done = 4,
  notification = 5,
  tick = 6,
};

struct RuntimeOptions {
  std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
  // Where the task and its children run; required.
  boost::asio::any_io_executor executor;
  // Waits before the read attempts that follow one notification (0: no wait).
  std::vector<std::chrono::milliseconds> read_retry_delays{
      std::chrono::milliseconds(0),   std::chrono::milliseconds(25),  std::chrono::milliseconds(50),
      std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
  // Diagnostics: called on the task's executor after each event is handled, and once when the
  // task has ended (nothing of it is left waiting on the executor then). Must not block.
  std::function<void(RuntimeEventKind)> on_event;
  std::function<void()> on_end;
};

// The handle of a running runtime. Move-only; dropping it is drop_clipboard_runtime. A moved-from
// handle holds nothing and its operations do nothing.
class ClipboardRuntime {
 public:
  std::optional<ClipboardListener> listener;
  std::optional<runtime::WatchSender<bool>> stop;
  std::optional<runtime::WatchSender<WatchState>> state;
  std::optional<runtime::WatchSender<std::uint64_t>> resync;

  // `bridge` is the thread carrying the listener's notifications to the task, if one was started.
  ClipboardRuntime(platform::win32::Win32Api& api, ClipboardListener listener, runtime::WatchSender<bool> stop,
                   runtime::WatchSender<WatchState> state, runtime::WatchSender<std::uint64_t> resync,
                   std::optional<std::thread> bridge = std::nullopt);
  ClipboardRuntime(ClipboardRuntime&& other) noexcept;
  ClipboardRuntime& operator=(ClipboardRuntime&& other) noexcept;
  ClipboardRuntime(const ClipboardRuntime&) = delete;
  ClipboardRuntime& operator=(const ClipboardRuntime&) = delete;
  ~ClipboardRuntime();

  // The current `watching` of the state channel; false for an empty handle.
  bool watching() const;
  platform::win32::Win32Api* api() const { return api_; }

 private:
  friend void drop_clipboard_runtime(ClipboardRuntime& handle) noexcept;
  friend void stop_clipboard_runtime_and_wait(ClipboardRuntime handle);
  platform::win32::Win32Api* api_;
  // Ends on its own once the listener is gone; joined only by stop_clipboard_runtime_and_wait.
  std::optional<std::thread> bridge_;
};

// Starts the listener, the bridge thread and the task; blocks until the listener has reported.
// `api` must outlive the task, which may run on after the handle is gone until its expiry queue
// is empty. Errors: the listener's error text unchanged; "INVALID_ARGUMENT: ..." without an
// executor or clock.
Result<ClipboardRuntime> start_clipboard_runtime(platform::win32::Win32Api& api, network::ApiClient api_client,
                                                 std::string secret, std::string device_id,
                                                 RuntimeOptions options = {});

// Switches watching: under the state channel's lock, takes the clipboard's sequence number as the
// new baseline and raises the generation (on every call, even with an unchanged flag).
void set_runtime_watching(ClipboardRuntime& handle, bool watching);
// Asks for one feed re-read; raises the task has not seen yet count as one.
void raise_feed_resync(ClipboardRuntime& handle);
// Stores `value` unless no receiver is left.
void send_stop_signal(const runtime::WatchSender<bool>& stop, bool value);
// Stop signal, listener asked to end without waiting, then the senders dropped. Idempotent.
void drop_clipboard_runtime(ClipboardRuntime& handle) noexcept;
// Stop signal, then waits for the listener thread and the bridge thread to end, then drops the
// rest: afterwards no thread of the runtime posts to its executor.
void stop_clipboard_runtime_and_wait(ClipboardRuntime handle);

}  // namespace lindevar::clipboard
