#include "shell/headless/headless_shell.hpp"

#include "platform/win32/win32_api.hpp"
#include "shell/owner_window.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace lindevar::shell {

namespace {

Json failure_text(std::string_view what, const std::exception_ptr& error) {
  std::string text(what);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return Json(std::move(text));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HeadlessWindow

HeadlessWindow::HeadlessWindow(std::string label, bool visible, Result<std::uintptr_t> handle)
    : label_(std::move(label)), visible_(visible), handle_(std::move(handle)) {}

Result<std::uintptr_t> HeadlessWindow::native_handle() {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("window " + label_ + " is closed");
  return handle_;
}

Result<void> HeadlessWindow::act(Action action) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("window " + label_ + " is closed");
  actions_.push_back(action);
  if (action == Action::show) visible_ = true;
  if (action == Action::hide) visible_ = false;
  return {};
}

Result<void> HeadlessWindow::show() { return act(Action::show); }
Result<void> HeadlessWindow::hide() { return act(Action::hide); }
Result<void> HeadlessWindow::set_focus() { return act(Action::set_focus); }

bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_ && !closed_;
}

std::vector<HeadlessWindow::Action> HeadlessWindow::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

bool HeadlessWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void HeadlessWindow::mark_closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// ---------------------------------------------------------------------------------------------
// The backend: a condition variable is its loop, and its window is the recording one

// Shared with the thread rather than owned by the shell: the last reference to the shell may be
// dropped by work running on the main thread itself, and the loop must outlive that.
struct HeadlessShell::Loop final : ShellCore {
  Loop(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor,
       platform::win32::Win32Api& api)
      : ShellCore(std::move(context), std::move(callbacks), std::move(executor), LoopEnding::immediate), win32(api) {}

  // start() learns setup's outcome from here; a run that ends before setup reports its reason.
  std::future<Result<void>> setup_outcome() { return outcome_.get_future(); }
  void report(Result<void> outcome) {
    std::lock_guard lock(mutex_);
    if (!std::exchange(reported_, true)) outcome_.set_value(std::move(outcome));
  }

  std::shared_ptr<HeadlessWindow> find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return window_ && window_->label() == label ? window_ : nullptr;
  }
  void forget(const std::shared_ptr<HeadlessWindow>& window) {
    std::lock_guard lock(mutex_);
    if (window_ == window) window_ = nullptr;
  }

  platform::win32::Win32Api& win32;

 protected:
  // The window and its Win32 stand-in belong to the main thread, as a real window would.
  Result<void> create_windows() override {
    auto window = std::make_shared<HeadlessWindow>(main_settings().label, true, create_owner_window(win32));
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
    return {};
  }
  // The recording window outlives the loop, for tests to read; exit() hides nothing.
  void destroy_windows() override {}
  void hide_all() override {}

  void run_loop() override {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopped_ || woken_; });
      if (stopped_) return;
      woken_ = false;
      lock.unlock();
      drain();
      lock.lock();
    }
  }
  void stop_loop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
  }
  bool wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    ready_.notify_all();
    return true;
  }

  void setup_finished(const Result<void>& outcome) override { report(outcome); }
  std::shared_ptr<Window> main_window() const override {
    std::lock_guard lock(mutex_);
    return window_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool woken_ = false;
  bool stopped_ = false;
  std::shared_ptr<HeadlessWindow> window_;
  std::promise<Result<void>> outcome_;
  bool reported_ = false;
};

// ---------------------------------------------------------------------------------------------
// HeadlessShell

std::shared_ptr<HeadlessShell> HeadlessShell::create(ShellCallbacks callbacks, boost::asio::any_io_executor executor,
                                                     platform::win32::Win32Api* win32) {
  auto& api = win32 != nullptr ? *win32 : platform::win32::system_api();
  ApplicationContext context;
  context.config.windows = {WindowSettings{.label = "main"}};
  auto loop = std::make_shared<Loop>(std::move(context), std::move(callbacks), std::move(executor), api);
  std::shared_ptr<HeadlessShell> shell(new HeadlessShell(loop));
  loop->set_handle(shell);
  return shell;
}

HeadlessShell::HeadlessShell(std::shared_ptr<Loop> loop) : CoreShell(std::move(loop)) {}

HeadlessShell::Loop& HeadlessShell::loop() const { return static_cast<Loop&>(*core_); }

HeadlessShell::~HeadlessShell() {
  core_->close_queue();
  if (!thread_.joinable()) return;
  // Work on the main thread let go of the last reference: a thread cannot join itself, and the
  // loop ends on its own once that work returns.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

bool HeadlessShell::on_main_thread() const { return core_->on_main_thread(); }

platform::win32::Win32Api& HeadlessShell::win32() { return loop().win32; }

Result<void> HeadlessShell::start() {
  {
    std::lock_guard lock(mutex_);
    if (start_called_) return fail("the shell has already been started");
    start_called_ = true;
  }
  auto outcome = loop().setup_outcome();
  // Setup runs first on the new thread, so work posted before start() waits behind it, as it
  // would behind a real shell's setup.
  auto body = [loop = std::static_pointer_cast<Loop>(core_)] {
    if (auto ran = loop->run(); !ran) loop->report(fail(ran.error()));
  };
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the main thread: ") + e.what());
  }
  return outcome.get();
}

void HeadlessShell::dispatch_on_main(Invocation call) {
  auto responder = call.responder;
  const std::string command = call.command;
  if (!core_->started()) {
    responder->reject(Json("the shell has not started"));
    return;
  }
  bool recognised = false;
  try {
    const auto& dispatch = core_->callbacks().dispatch;
    recognised = dispatch && dispatch(shared_from_this(), std::move(call));
  } catch (...) {
    responder->reject(failure_text("the command failed", std::current_exception()));
    return;
  }
  if (!recognised) responder->reject(Json(command_not_found_text(command)));
}

void HeadlessShell::invoke(std::string command, Json args, std::string window_label, AnswerHandler on_answer) {
  Invocation call{
      .command = std::move(command),
      .args = std::move(args),
      .window_label = std::move(window_label),
      .responder = std::make_shared<Responder>([on_answer = std::move(on_answer)](bool ok, Json value) {
        if (on_answer) on_answer(CallResult{ok, std::move(value)});
      }),
  };
  // Should the loop have ended, the call is dropped and its responder rejects it.
  post_to_main([weak = weak_from_this(), call = std::move(call)]() mutable {
    if (auto self = weak.lock()) self->dispatch_on_main(std::move(call));
  });
}

std::future<CallResult> HeadlessShell::invoke(std::string command, Json args, std::string window_label) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  invoke(std::move(command), std::move(args), std::move(window_label),
         [promise](CallResult result) { promise->set_value(std::move(result)); });
  return future;
}

Result<CallResult> HeadlessShell::invoke_and_wait(std::string command, Json args, std::chrono::milliseconds timeout) {
  if (on_main_thread()) return fail("cannot wait for a call on the main thread");
  std::string name = command;
  auto future = invoke(std::move(command), std::move(args));
  if (future.wait_for(timeout) != std::future_status::ready)
    return fail("command " + name + " did not answer within " + std::to_string(timeout.count()) + " ms");
  return future.get();
}

void HeadlessShell::set_event_listener(EventListener listener) {
  std::lock_guard order(emit_mutex_);
  listener_ = std::move(listener);
}

Result<void> HeadlessShell::emit(std::string_view event, Json payload) {
  std::lock_guard order(emit_mutex_);
  EmittedEvent emitted{std::string(event), std::move(payload)};
  try {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(emitted);
    }
    changed_.notify_all();
    if (listener_) listener_(emitted.event, emitted.payload);
  } catch (const std::exception& e) {
    return fail(std::string("emitting ") + emitted.event + " failed: " + e.what());
  }
  return {};
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<Json> HeadlessShell::wait_for_event(std::string_view name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.event == name) {
        found = e.payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

Result<bool> HeadlessShell::request_close(std::string_view label, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Result<bool>>>();
  auto outcome = done->get_future();
  auto work = [weak = weak_from_this(), label = std::string(label), done] {
    auto self = weak.lock();
    if (!self) return done->set_value(fail("the shell is gone"));
    auto window = self->headless_window(label);
    if (!window) return done->set_value(fail("no window " + label));
    const auto& callbacks = self->core_->callbacks();
    WindowEvent request{.window_label = label, .kind = WindowEventKind::close_requested};
    deliver_window_event(callbacks, self, request);
    if (*request.prevent_close) return done->set_value(false);
    window->mark_closed();
    self->loop().forget(window);
    WindowEvent destroyed{.window_label = label, .kind = WindowEventKind::destroyed};
    deliver_window_event(callbacks, self, destroyed);
    done->set_value(true);
  };
  if (on_main_thread()) {
    work();
  } else {
    if (!core_->post(std::move(work))) return fail("the shell has exited");
    if (outcome.wait_for(timeout) != std::future_status::ready)
      return fail("closing " + std::string(label) + " did not finish in time");
  }
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return fail("the shell exited before the window was closed");
  }
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(std::string_view label) const {
  return loop().find(label);
}

std::optional<int> HeadlessShell::exit_code() const { return core_->exit_code(); }

std::optional<int> HeadlessShell::wait_for_exit(std::chrono::milliseconds timeout) const {
  return core_->wait_for_exit(timeout);
}

int HeadlessShell::wait_for_exit() const { return core_->wait_for_exit(); }

std::optional<RgbaImage> HeadlessShell::default_window_icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

void HeadlessShell::set_default_window_icon(std::optional<RgbaImage> icon) {
  std::lock_guard lock(mutex_);
  icon_ = std::move(icon);
}

Result<void> HeadlessShell::create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                                        TrayMenuHandler on_menu_event) {
  std::lock_guard lock(mutex_);
  if (tray_failure_) return fail(*std::exchange(tray_failure_, std::nullopt));
  if (tray_) return fail("the tray icon already exists");
  tray_ = Tray{std::move(items), std::move(icon)};
  tray_handler_ = std::move(on_menu_event);
  return {};
}

std::optional<HeadlessShell::Tray> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void HeadlessShell::fail_tray_creation(std::string error) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(error);
}

Result<void> HeadlessShell::choose_tray_item(std::string_view id, std::chrono::milliseconds timeout) {
  if (on_main_thread()) return fail("cannot wait for the tray on the main thread");
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return fail("there is no tray");
    handler = tray_handler_;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto work = [weak = weak_from_this(), handler, item = std::string(id), done] {
    if (auto self = weak.lock()) deliver_tray_choice(handler, self, item);
    done->set_value();
  };
  if (!core_->post(std::move(work))) return fail("the shell has exited");
  if (finished.wait_for(timeout) != std::future_status::ready) return fail("the tray handler did not return in time");
  return {};
}

}  // namespace lindevar::shell
