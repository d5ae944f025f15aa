/*
 * Runs the shared shell logic on a fake backend that records each window and loop hook, so that a
 * test can compare the order of the steps. TestShell::create joins a FakeBackend to a handle, and
 * run() then creates the windows, calls setup, runs the loop and destroys the windows. Work posted
 * from any thread wakes the loop, which drains the queue on the thread that called run(). The
 * tests cover failed starts, exit at different moments, the orderly and the immediate ending, and
 * window calls on and off the main thread.
 */
#include "shell/shell_core.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lindevar::shell {
namespace {

// A backend whose loop is a queue of wake-ups on the thread that runs it, recording each hook.
class FakeBackend final : public ShellCore {
 public:
  using ShellCore::ShellCore;

  std::vector<std::string> calls;  // main thread only
  std::vector<WindowAction> actions;
  std::optional<std::string> action_error;  // what each action answers, when set
  int wakes = 0;  // under mutex
  // Set by create_windows and cleared by destroy_windows; both has_window and window_visible
  // answer from it.
  bool window_open = false;
  // Guards wakes, woken_ and stopped_, which other threads may touch through wake(). The calls
  // list is not covered, so wake() must not record itself there.
  std::mutex mutex;

  int wake_count() {
    std::lock_guard lock(mutex);
    return wakes;
  }

 protected:
  Result<void> create_windows() override {
    calls.push_back("create");
    window_open = true;
    return {};
  }
  void destroy_windows() override {
    calls.push_back("destroy");
    window_open = false;
  }
  void run_loop() override {
    calls.push_back("loop");
    std::unique_lock lock(mutex);
    while (!stopped_) {
      ready_.wait(lock, [this] { return stopped_ || woken_; });
      // Cleared before draining, not after: a wake-up that arrives during drain() then sets it
      // again and the next wait returns at once. Clearing it afterwards could lose that wake-up
      // and leave work waiting.
      woken_ = false;
      // Drained work may post or exit, which leads to wake() or stop_loop(). Both take this mutex,
      // which is not recursive, so holding it here would deadlock.
      lock.unlock();
      drain();
      lock.lock();
    }
  }
  void stop_loop() override {
    calls.push_back("stop");
    std::lock_guard lock(mutex);
    // Set under the mutex so that the loop can't miss it between testing its condition and going
    // to sleep.
    stopped_ = true;
    ready_.notify_all();
  }
  void hide_all() override { calls.push_back("hide"); }
  bool wake() override {
    std::lock_guard lock(mutex);
    ++wakes;
    woken_ = true;
    ready_.notify_all();
    return true;
  }
  bool has_window() const override { return window_open; }
  Result<void> apply(WindowAction action) override {
    // Recorded before the answer is chosen, so an action that fails still appears in the list.
    actions.push_back(action);
    if (action_error) return fail(*action_error);
    return {};
  }
  bool window_visible() const override { return window_open; }
  Result<std::uintptr_t> window_native_handle() override { return 7; }

 private:
  std::condition_variable ready_;
  bool woken_ = false;
  bool stopped_ = false;
};

class TestShell final : public CoreShell {
 public:
  static std::shared_ptr<TestShell> create(ShellCallbacks callbacks, std::vector<WindowSettings> windows = {{.label = "main"}},
                                           LoopEnding ending = LoopEnding::orderly) {
    ApplicationContext context;
    context.config.windows = std::move(windows);
    auto core = std::make_shared<FakeBackend>(std::move(context), std::move(callbacks), io.get_executor(), ending);
    // Built with new because the constructor is private, out of reach of std::make_shared.
    std::shared_ptr<TestShell> shell(new TestShell(core));
    // The core can be given its handle only once the shell exists, and the shell is built from the
    // core. This second step closes the circle and has to come before run().
    core->set_handle(shell);
    return shell;
  }
  FakeBackend& backend() { return static_cast<FakeBackend&>(*core_); }
  ShellCore& core() { return *core_; }
  Result<void> emit(std::string_view, Json) override { return {}; }
  Result<void> create_tray(std::vector<TrayMenuItem>, std::optional<RgbaImage>, TrayMenuHandler) override {
    return {};
  }

 private:
  explicit TestShell(std::shared_ptr<FakeBackend> core) : CoreShell(std::move(core)) {}
  // Only lends its executor to the cores; no test here runs it. Being static, it outlives each
  // shell made from it.
  static inline boost::asio::io_context io;
};

TEST(ShellCoreRun, StartFailuresReturnTheirReasonAndLeaveNothingOpen) {
  struct Case {
    std::string name;
    std::vector<WindowSettings> windows;
    std::function<Result<void>(const AppHandlePtr&)> setup;
    std::string error;
    std::vector<std::string> calls;
  };
  // Without a configured window the run fails before any hook is called. After a failed setup the
  // window already exists, so it must be destroyed, and the loop is never entered. A returned
  // error is passed on as it is, while a thrown one gets the prefix "setup failed: ".
  const std::vector<Case> cases = {
      {"no window", {}, nullptr, "no window is configured", {}},
      {"setup fails", {{.label = "main"}}, [](const AppHandlePtr&) -> Result<void> { return fail("no store"); },
       "no store", {"create", "destroy"}},
      {"setup throws", {{.label = "main"}},
       [](const AppHandlePtr&) -> Result<void> { throw std::runtime_error("boom"); }, "setup failed: boom",
       {"create", "destroy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = TestShell::create({.setup = c.setup}, c.windows);
    auto result = shell->run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(shell->backend().calls, c.calls);
    // A shell can be run once: even after a failed start a second run() is refused.
    EXPECT_EQ(shell->run().error(), "the shell is already running");
  }
}

TEST(ShellCoreRun, ExitDuringSetupSkipsTheLoopAndTheFirstCodeWins) {
  auto shell = TestShell::create({.setup = [](const AppHandlePtr& app) -> Result<void> {
    app->exit(3);
    app->exit(4);
    return {};
  }});
  // The second exit does not replace the code of the first, and with exit already asked for there
  // is no loop to enter, hide or stop.
  EXPECT_EQ(shell->run().value(), 3);
  EXPECT_EQ(shell->backend().calls, (std::vector<std::string>{"create", "destroy"}));
}

TEST(ShellCoreRun, PostedWorkRunsInOrderWithOneWakeUpUntilExitAndNoneAfter) {
  std::vector<int> ran;
  std::shared_ptr<TestShell> shell;
  shell = TestShell::create({.setup = [&](const AppHandlePtr& app) -> Result<void> {
    // Queued before the loop: one wake-up covers all three, and a throwing one ends only itself.
    app->post_to_main([&] { ran.push_back(1); });
    app->post_to_main([] { throw std::runtime_error("ignored"); });
    // The handle is captured by value because the task runs after setup has returned, when its
    // reference parameter may no longer be valid. The vector can be captured by reference, since
    // it outlives run().
    app->post_to_main([&, app] {
      ran.push_back(2);
      app->exit(5);
      app->post_to_main([&] { ran.push_back(3); });
    });
    return {};
  }});
  EXPECT_EQ(shell->run().value(), 5);
  // Work posted before exit's own quit still ran; the queue is closed with the loop.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(shell->backend().calls, (std::vector<std::string>{"create", "loop", "hide", "stop", "destroy"}));
  // One wake-up for the three tasks queued before the loop, and one for what was queued while they
  // were being drained. Waking once per task would give a higher count.
  EXPECT_EQ(shell->backend().wake_count(), 2);
  // The run is over, so this is dropped without an error and the count stays at three.
  shell->post_to_main([&] { ran.push_back(4); });
  EXPECT_EQ(ran.size(), 3u);
}

TEST(ShellCoreRun, ImmediateEndingDropsQueuedWorkAtExitAndOutlivesAFailedSetup) {
  struct Case {
    std::string name;
    Result<void> setup;
  };
  const std::vector<Case> cases = {{"setup succeeds", {}}, {"setup fails", fail("no store")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ran;
    // Starts as true, so the false checked below can only come from the task having run and its
    // post having been refused.
    bool posted_after_exit = true;
    auto shell = TestShell::create(
        {.setup = [&](const AppHandlePtr& app) -> Result<void> {
          app->post_to_main([&, app] {
            ran.push_back(1);
            app->exit(5);
            // Goes through the core because post() tells the caller whether the work was taken.
            posted_after_exit = static_cast<TestShell&>(*app).core().post([&] { ran.push_back(3); });
          });
          // Queued before exit is called, but behind the task that calls it. The immediate ending
          // drops it, where the orderly one would still have run it.
          app->post_to_main([&] { ran.push_back(2); });
          return c.setup;
        }},
        {{.label = "main"}}, LoopEnding::immediate);
    auto result = shell->run();
    // A failed setup is still what run() reports, although the loop ran in between.
    ASSERT_EQ(result.has_value(), c.setup.has_value());
    if (result) {
      EXPECT_EQ(*result, 5);
    } else {
      EXPECT_EQ(result.error(), "no store");
    }
    // The loop ran despite a failed setup, and ended at exit(): nothing queued or posted after ran.
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_FALSE(posted_after_exit);
    EXPECT_EQ(shell->core().started(), c.setup.has_value());
    // A zero timeout suffices because the exit is already recorded. The code is 5 even when run()
    // itself returned the setup's error.
    EXPECT_EQ(shell->core().wait_for_exit(std::chrono::milliseconds(0)), 5);
    // Unlike the orderly ending, this one has no "hide" before "stop".
    EXPECT_EQ(shell->backend().calls, (std::vector<std::string>{"create", "loop", "stop", "destroy"}));
  }
}

TEST(ShellCoreWindow, MainIsFoundByLabelAndActsOnTheMainThreadOnly) {
  std::shared_ptr<Window> seen;
  std::vector<WindowEventKind> events;
  std::thread::id main_thread;
  auto shell = TestShell::create(
      {.setup = [&](const AppHandlePtr& app) -> Result<void> {
         main_thread = std::this_thread::get_id();
         EXPECT_EQ(app->window("other"), nullptr);
         seen = app->window("main");
         // Not started yet: window events wait for the end of setup.
         static_cast<TestShell&>(*app).core().window_event(WindowEventKind::focused, nullptr);
         // The call has to return without waiting for the main thread, which is blocked in join()
         // here. It therefore reports success once the hide is queued, and the action itself runs
         // later in the loop.
         std::thread([&] { EXPECT_TRUE(seen->hide()); }).join();
         EXPECT_TRUE(seen->show());
         // On the main thread the backend's answer is the caller's.
         auto& backend = static_cast<TestShell&>(*app).backend();
         backend.action_error = "the browser could not be opened (error 2)";
         EXPECT_EQ(seen->set_focus().error(), "the browser could not be opened (error 2)");
         // Reset before setup ends, because the queued hide is still to be applied and would
         // otherwise get this error too.
         backend.action_error.reset();
         app->post_to_main([app] {
           auto& core = static_cast<TestShell&>(*app).core();
           // The handler answers through this pointer: it sets prevent_close on the event, and the
           // caller reads the result here once window_event returns.
           bool prevent = false;
           core.window_event(WindowEventKind::close_requested, &prevent);
           EXPECT_TRUE(prevent);
           app->exit(0);
         });
         return {};
       },
       .on_window_event =
           [&](const AppHandlePtr&, WindowEvent& event) {
             EXPECT_EQ(event.window_label, "main");
             events.push_back(event.kind);
             *event.prevent_close = true;
           }});
  // Before run() there is no window to find, even though "main" is configured.
  EXPECT_EQ(shell->window("main"), nullptr);
  ASSERT_TRUE(shell->run());
  ASSERT_NE(seen, nullptr);
  using A = ShellCore::WindowAction;
  // The call on the main thread acts at once; the other thread's waited for the loop.
  EXPECT_EQ(shell->backend().actions, (std::vector<A>{A::show, A::focus, A::hide}));
  // The focused event sent during setup is missing: it was not delivered, then or later.
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::close_requested}));
  // The Window kept from setup can still be used after the run. The fake's handle is a constant
  // and still answers, but window_open is false by now, so the window is not visible and an action
  // on it fails with an error.
  EXPECT_EQ(seen->native_handle().value(), 7u);
  EXPECT_FALSE(seen->visible());
  EXPECT_EQ(seen->set_focus().error(), "the window main is gone");
  EXPECT_NE(main_thread, std::thread::id{});
}

}  // namespace
}  // namespace lindevar::shell
