#pragma once

// A shell without a window system: its own thread stands in for the GTK/Win32 main loop, its
// window only records what was asked of it, and the page is whoever calls invoke() and reads the
// emitted events. Tests and the loopback driver run the real core behind it. The main loop is the
// shell core's, ending at once on exit().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "shell/shell.hpp"
#include "shell/shell_core.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// The page's view of one call's outcome: resolved (ok) or rejected, with its JSON value.
struct CallResult {
  bool ok = false;
  Json value;
};

struct EmittedEvent {
  std::string event;
  Json payload;
};

// A window that records what was asked of it. Thread-safe. Once closed it refuses everything.
class HeadlessWindow : public Window {
 public:
  enum class Action { show, hide, set_focus };

  explicit HeadlessWindow(std::string label, bool visible = true, Result<std::uintptr_t> handle = fail("no handle"));

  std::string label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  bool visible() const override;
  Result<std::uintptr_t> native_handle() override;

  std::vector<Action> actions() const;
  bool closed() const;
  void mark_closed();

 private:
  Result<void> act(Action action);

  const std::string label_;
  mutable std::mutex mutex_;
  bool visible_;
  bool closed_ = false;
  std::vector<Action> actions_;
  const Result<std::uintptr_t> handle_;
};

class HeadlessShell : public CoreShell, public std::enable_shared_from_this<HeadlessShell> {
 public:
  // Called for every emitted event, in emission order, under the shell's emission lock: it must be
  // quick and must not emit.
  using EventListener = std::function<void(const std::string& event, const Json& payload)>;
  using AnswerHandler = std::function<void(CallResult)>;

  // The main thread starts here; the executor is the run time the program's tasks use. The
  // windows' native handles and the program's clipboard are those of `win32` (the process's own
  // when null), so several shells in one process can each have a clipboard of their own.
  static std::shared_ptr<HeadlessShell> create(ShellCallbacks callbacks, boost::asio::any_io_executor executor,
                                               platform::win32::Win32Api* win32 = nullptr);
  // Ends the main loop and joins its thread; work still queued there is dropped.
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Opens the visible "main" window and runs setup on the main thread, waiting for it. Calls made
  // before start() succeeds are rejected.
  Result<void> start();

  // Calls `command` as the page of `window_label` would. Dispatch runs on the main thread; the
  // answer may come from any thread.
  std::future<CallResult> invoke(std::string command, Json args = Json::object(), std::string window_label = "main");
  // The same, with the answer handed to `on_answer` on the answering thread (exactly once).
  void invoke(std::string command, Json args, std::string window_label, AnswerHandler on_answer);
  // Blocks until the answer arrives; fails when it takes longer than `timeout`.
  Result<CallResult> invoke_and_wait(std::string command, Json args, std::chrono::milliseconds timeout);

  void set_event_listener(EventListener listener);
  std::vector<EmittedEvent> events() const;
  // The payload of the first event of that name emitted so far or within `timeout`.
  std::optional<Json> wait_for_event(std::string_view name, std::chrono::milliseconds timeout) const;

  // The window's close button: on_window_event sees close_requested on the main thread and may
  // prevent it; otherwise the window is closed and a destroyed event follows. True when the
  // window was closed, false when the close was prevented.
  Result<bool> request_close(std::string_view label, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The tray as created by the program: its items in order, and its icon.
  struct Tray {
    std::vector<TrayMenuItem> items;
    std::optional<RgbaImage> icon;
  };
  std::optional<Tray> tray() const;
  // Makes the next create_tray fail with `error`, as a system without a notification area would.
  void fail_tray_creation(std::string error);
  // The user picks a tray menu item: the program's handler runs on the main thread. Fails when
  // there is no tray; waits until the handler has returned.
  Result<void> choose_tray_item(std::string_view id, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void set_default_window_icon(std::optional<RgbaImage> icon);

  // The code given to the first exit(); nullopt while the loop runs.
  std::optional<int> exit_code() const;
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;
  int wait_for_exit() const;

  // The recording window under that label, for tests to look at; nullptr when there is none.
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;
  bool on_main_thread() const;

  // AppHandle: the page, the tray, the settable icon and the chosen Win32 API; the rest is the core's.
  Result<void> emit(std::string_view event, Json payload) override;
  std::optional<RgbaImage> default_window_icon() const override;
  platform::win32::Win32Api& win32() override;
  Result<void> create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                           TrayMenuHandler on_menu_event) override;

 private:
  struct Loop;

  explicit HeadlessShell(std::shared_ptr<Loop> loop);
  Loop& loop() const;
  void dispatch_on_main(Invocation call);

  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool start_called_ = false;
  std::vector<EmittedEvent> events_;
  std::optional<Tray> tray_;
  TrayMenuHandler tray_handler_;
  std::optional<std::string> tray_failure_;
  std::optional<RgbaImage> icon_;

  // Serialises emissions, so the listener sees them in the order they are recorded.
  std::mutex emit_mutex_;
  EventListener listener_;
};

}  // namespace lindevar::shell
