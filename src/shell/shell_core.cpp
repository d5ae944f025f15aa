/*
 * Carries work from any thread to the main thread and drives the run from opening the windows to
 * the exit code. post() queues work and wakes the backend, whose loop calls drain(); run() goes
 * through opening, window creation, setup and the loop, then closes the queue and destroys the
 * windows. exit() records the first code and, depending on LoopEnding, stops the loop at once or
 * posts quit() behind the work already queued. The queue and the exit code have separate mutexes;
 * where both are held, the exit mutex is taken first.
 */
#include "shell/shell_core.hpp"

#include <exception>
#include <utility>

#include "platform/win32/win32_api.hpp"

namespace lindevar::shell {

void run_main_work(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

void deliver_window_event(const ShellCallbacks& callbacks, const AppHandlePtr& shell, WindowEvent& event) noexcept {
  if (!callbacks.on_window_event) return;
  try {
    callbacks.on_window_event(shell, event);
  } catch (...) {
  }
}

void deliver_tray_choice(const TrayMenuHandler& handler, const AppHandlePtr& shell, const std::string& item) noexcept {
  if (!handler) return;
  try {
    handler(shell, item);
  } catch (...) {
  }
}

// The window `main` as the program sees it. Safe from any thread: work off the main thread is
// posted there, and its outcome is not waited for.
class CoreWindow final : public Window {
 public:
  CoreWindow(std::weak_ptr<ShellCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Result<void> show() override { return act(ShellCore::WindowAction::show); }
  Result<void> hide() override { return act(ShellCore::WindowAction::hide); }
  Result<void> set_focus() override { return act(ShellCore::WindowAction::focus); }
  bool visible() const override {
    auto core = core_.lock();
    return core && core->window_visible();
  }
  Result<std::uintptr_t> native_handle() override {
    auto core = core_.lock();
    if (!core) return fail(gone());
    return core->window_native_handle();
  }

 private:
  std::string gone() const { return "the window " + label_ + " is gone"; }

  Result<void> act(ShellCore::WindowAction action) {
    auto core = core_.lock();
    if (!core) return fail(gone());
    if (core->on_main_thread()) {
      if (!core->has_window()) return fail(gone());
      return core->apply(action);
    }
    // The core owns the queue, so a strong capture would keep the core alive through its own
    // pending work. The window is checked again when the work runs, since it may be gone by then.
    core->post([weak = core_, action] {
      if (auto core = weak.lock(); core && core->has_window()) (void)core->apply(action);
    });
    return {};
  }

  const std::weak_ptr<ShellCore> core_;
  const std::string label_;
};

ShellCore::ShellCore(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor,
                     LoopEnding ending)
    : context_(std::move(context)), callbacks_(std::move(callbacks)), executor_(std::move(executor)), ending_(ending) {}

bool ShellCore::post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return false;
    queue_.push_back(std::move(work));
    // One wake-up is enough for everything queued before the drain it causes.
    if (std::exchange(wake_pending_, true)) return true;
  }
  // A failed wake-up clears the flag so that the next post tries again; this work stays queued,
  // hence the true below.
  if (!wake()) {
    std::lock_guard lock(queue_mutex_);
    wake_pending_ = false;
  }
  return true;
}

void ShellCore::drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(queue_mutex_);
    // Taken out in one swap so that items run without the lock and may post themselves; what they
    // post waits for the next drain.
    work.swap(queue_);
    wake_pending_ = false;
  }
  for (auto& item : work) {
    if (ending_ == LoopEnding::immediate) {
      // Closed by work earlier in this batch: the rest is dropped with the loop.
      std::lock_guard lock(queue_mutex_);
      if (queue_closed_) break;
    }
    run_main_work(item);
  }
}

void ShellCore::close_queue() {
  {
    std::lock_guard lock(queue_mutex_);
    // Work already queued is kept: an orderly drain still runs it, and run() drops whatever is
    // left at its end.
    queue_closed_ = true;
  }
  if (ending_ == LoopEnding::immediate) stop_loop();
}

Result<int> ShellCore::run() {
  // The thread id is never reset, so a second run() is refused even after the first has returned.
  if (main_thread_.load() != std::thread::id{}) return fail("the shell is already running");
  main_thread_.store(std::this_thread::get_id());
  if (auto opened = open(); !opened) return fail(opened.error());
  if (context_.config.windows.empty()) return fail("no window is configured");
  if (auto created = create_windows(); !created) {
    destroy_windows();
    return fail(created.error());
  }
  window_ = std::make_shared<CoreWindow>(weak_from_this(), main_settings().label);

  Result<void> setup;
  try {
    if (callbacks_.setup) setup = callbacks_.setup(handle());
  } catch (const std::exception& e) {
    setup = fail(std::string("setup failed: ") + e.what());
  } catch (...) {
    setup = fail("setup failed");
  }
  if (setup) started_.store(true);
  setup_finished(setup);
  if (!setup && ending_ == LoopEnding::orderly) {
    destroy_windows();
    return fail(setup.error());
  }

  bool exit_requested = false;
  {
    // An exit() made during setup means the loop is never entered, and work queued by then is
    // dropped below, the posted quit() included.
    std::lock_guard lock(exit_mutex_);
    exit_requested = exit_code_.has_value();
  }
  if (!exit_requested) {
    loop_running_ = true;
    run_loop();
    loop_running_ = false;
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
    dropped.swap(queue_);
  }
  // Outside the lock: dropped work may hold calls' responders, which answer as they go.
  dropped.clear();
  destroy_windows();
  // Only an `immediate` shell gets here with a failed setup; its error takes precedence over the
  // exit code.
  if (!setup) return fail(setup.error());
  std::lock_guard lock(exit_mutex_);
  return exit_code_.value_or(0);
}

void ShellCore::exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (exit_code_) return;
    // Closed before anyone learns of the exit, so nothing posted after it is run.
    if (ending_ == LoopEnding::immediate) close_queue();
    exit_code_ = code;
  }
  exit_changed_.notify_all();
  if (ending_ == LoopEnding::immediate) return;
  post([weak = weak_from_this()] {
    if (auto core = weak.lock()) core->quit();
  });
}

std::optional<int> ShellCore::exit_code() const {
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

std::optional<int> ShellCore::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(exit_mutex_);
  // The predicate is tested before blocking, so an exit already recorded returns at once; a
  // timeout without one yields nullopt.
  exit_changed_.wait_for(lock, timeout, [this] { return exit_code_.has_value(); });
  return exit_code_;
}

int ShellCore::wait_for_exit() const {
  std::unique_lock lock(exit_mutex_);
  exit_changed_.wait(lock, [this] { return exit_code_.has_value(); });
  return *exit_code_;
}

void ShellCore::quit() {
  hide_all();
  if (loop_running_) {
    // Cleared before stop_loop(), so a repeated quit() hides everything again but does not stop
    // the loop twice.
    loop_running_ = false;
    stop_loop();
  }
}

std::shared_ptr<Window> ShellCore::window(std::string_view label) const {
  // The empty check must come first, because main_settings() takes the front of that list.
  if (context_.config.windows.empty() || label != main_settings().label) return nullptr;
  return main_window();
}

void ShellCore::window_event(WindowEventKind kind, bool* prevent_close) {
  auto shell = handle();
  // An event that is not delivered leaves `*prevent_close` as the caller set it.
  if (!shell || !callbacks_.on_window_event || !started()) return;
  WindowEvent event{.window_label = main_settings().label, .kind = kind};
  deliver_window_event(callbacks_, shell, event);
  if (prevent_close) *prevent_close = *event.prevent_close;
}

// Other owners may keep the core alive after this, but it takes no more work; an `immediate` loop
// is also told to stop.
CoreShell::~CoreShell() { core_->close_queue(); }

platform::win32::Win32Api& CoreShell::win32() { return platform::win32::system_api(); }

}  // namespace lindevar::shell
