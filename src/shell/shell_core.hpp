#pragma once

// What every shell does the same way, whatever draws its window (if anything): the work posted to the
// main thread and the rule that closes it, the run and exit sequence, the window `main` as the
// program sees it, and the delivery of its events. A backend supplies only the hooks below.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// Runs work on the main thread: work that throws ends itself, not the loop.
void run_main_work(const std::function<void()>& work) noexcept;
// Hands a window event to the program; a failing handler neither prevents a close nor stops the loop.
void deliver_window_event(const ShellCallbacks& callbacks, const AppHandlePtr& shell, WindowEvent& event) noexcept;
// Hands a chosen tray item to the program's handler; a failing handler does not stop the loop.
void deliver_tray_choice(const TrayMenuHandler& handler, const AppHandlePtr& shell, const std::string& item) noexcept;

// How the main loop ends: the one point where the backends' rules differ.
enum class LoopEnding {
  // A window system's loop: exit() lets the work posted before it run first, and a failed setup
  // ends the run.
  orderly,
  // The headless shell's: only exit() or the program letting go of the shell end the loop, and at
  // once: queued work is dropped (its calls are refused, not left waiting). After a failed setup
  // the loop still runs, so calls get an answer until then.
  immediate,
};

class ShellCore : public std::enable_shared_from_this<ShellCore> {
 public:
  ShellCore(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor,
            LoopEnding ending = LoopEnding::orderly);
  virtual ~ShellCore() = default;
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  const ApplicationContext& context() const { return context_; }
  const ShellCallbacks& callbacks() const { return callbacks_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const WindowSettings& main_settings() const { return context_.config.windows.front(); }
  // The program's handle on this shell; null once it is gone.
  AppHandlePtr handle() const { return owner_.lock(); }
  void set_handle(const AppHandlePtr& handle) { owner_ = handle; }

  bool on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }
  // True from the end of setup on: window events reach the program only then.
  bool started() const { return started_.load(); }
  bool loop_running() const { return loop_running_; }  // main thread only

  // Queues `work` for the main thread, in order; dropped (false) once the loop has closed.
  bool post(std::function<void()> work);
  // Runs everything queued so far. Main thread only.
  void drain();
  // No more work is taken: the program's handle is gone.
  void close_queue();

  // Opens the windows, runs setup, then the loop until exit(). Call once, from the thread that is
  // to be the main thread.
  Result<int> run();
  void exit(int code);
  // Main thread: hides everything and ends the loop, if it runs.
  void quit();
  // The code given to the first exit(); nullopt until then.
  std::optional<int> exit_code() const;
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;
  int wait_for_exit() const;

  std::shared_ptr<Window> window(std::string_view label) const;
  // The window `main` saw `kind`; `prevent_close` (for a close request) is told whether to keep it.
  void window_event(WindowEventKind kind, bool* prevent_close);

  enum class WindowAction { show, hide, focus };

 protected:
  // The backend's hooks, all called on the main thread except wake().
  // Anything the backend needs before its windows, such as the display.
  virtual Result<void> open() { return {}; }
  virtual Result<void> create_windows() = 0;
  virtual void destroy_windows() = 0;
  virtual void run_loop() = 0;
  // Under LoopEnding::immediate from any thread, also before run_loop() has begun.
  virtual void stop_loop() = 0;
  // Hidden windows and no tray icon before the process ends.
  virtual void hide_all() = 0;
  // Any thread: makes the main thread call drain() soon. False when it cannot yet (no loop to
  // wake); such a backend's run_loop() drains first.
  virtual bool wake() = 0;
  // Setup's outcome, as soon as it is known. Main thread.
  virtual void setup_finished(const Result<void>& /*outcome*/) {}
  // The window `main` as the program gets it, null when there is none; any thread. By default a
  // window that acts through the four hooks below, which a backend handing out its own window
  // object does not need.
  virtual std::shared_ptr<Window> main_window() const { return window_; }
  // The window `main`: whether it still exists, and what is done to it. Any thread for the
  // visibility and the native handle.
  virtual bool has_window() const { return false; }
  // What show(), hide() or set_focus() answers when called on the main thread.
  virtual Result<void> apply(WindowAction /*action*/) { return {}; }
  virtual bool window_visible() const { return false; }
  virtual Result<std::uintptr_t> window_native_handle() { return fail("the window has no handle"); }

 private:
  friend class CoreWindow;

  const ApplicationContext context_;
  const ShellCallbacks callbacks_;
  const boost::asio::any_io_executor executor_;
  const LoopEnding ending_;
  std::weak_ptr<AppHandle> owner_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool queue_closed_ = false;

  std::atomic<std::thread::id> main_thread_{};
  std::atomic<bool> started_{false};
  mutable std::mutex exit_mutex_;
  mutable std::condition_variable exit_changed_;
  std::optional<int> exit_code_;
  bool loop_running_ = false;  // main thread only
  std::shared_ptr<Window> window_;
};

// The AppHandle of a shell built on a ShellCore: all of it but the page and the tray.
class CoreShell : public AppHandle {
 public:
  ~CoreShell() override;
  CoreShell(const CoreShell&) = delete;
  CoreShell& operator=(const CoreShell&) = delete;

  // Opens the windows, runs setup, then the event loop until exit(). Returns the exit code, or
  // the reason the shell could not start (setup's error among them). Call once, from the thread
  // that is to be the main thread.
  Result<int> run() { return core_->run(); }

  std::shared_ptr<Window> window(std::string_view label) override { return core_->window(label); }
  void exit(int code) override { core_->exit(code); }
  void post_to_main(std::function<void()> work) override { core_->post(std::move(work)); }
  boost::asio::any_io_executor executor() override { return core_->executor(); }
  std::optional<RgbaImage> default_window_icon() const override { return core_->context().default_window_icon; }
  platform::win32::Win32Api& win32() override;

 protected:
  explicit CoreShell(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<ShellCore> core_;
};

}  // namespace lindevar::shell
