/*
 * Runs the headless shell with scripted program callbacks and checks what a caller sees of it:
 * answers to calls, events, window actions, close requests and exit. A call goes from the test to
 * the shell's main thread, where dispatch says whether it knows the command and may post the
 * answer to the run time's threads; the answer comes back through the call's responder. The
 * fixture starts the shell before each test, while the setup tests at the end build their own to
 * control what happens before and during start().
 */
#include "shell/headless/headless_shell.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace lindevar::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A hang is a failure, not a stuck test run.
constexpr auto limit = 5s;

// The command name is inserted as it is, so an empty one leaves two spaces in a row.
TEST(ShellTexts, CarryNoErrorCode) {
  EXPECT_EQ(command_not_found_text("sync_now"), "Command sync_now not found");
  EXPECT_EQ(command_not_found_text(""), "Command  not found");
  EXPECT_EQ(invalid_argument_text("send_text", "text", "expected a string"),
            "invalid args `text` for command `send_text`: expected a string");
}

// Records where the program's callbacks ran and what they saw.
struct Probe {
  // Guards the fields below: callbacks write them on the shell's main thread while tests read them
  // on their own.
  std::mutex mutex;
  std::thread::id setup_thread;
  std::vector<std::thread::id> dispatch_threads;
  std::vector<std::string> dispatched;
  std::vector<WindowEventKind> window_events;
  std::vector<bool> window_events_on_main;
  bool prevent_close = false;
};

class HeadlessShellTest : public ::testing::Test {
 protected:
  // Commands: "echo" resolves with its arguments on the run time, "silent" drops its responder
  // there, "twice" answers three times from the run time, "throw" throws, "exit" exits with args.code;
  // everything else is unknown.
  ShellCallbacks callbacks() {
    ShellCallbacks c;
    c.plugin = "test-plugin";
    c.setup = [this](const AppHandlePtr&) -> Result<void> {
      std::lock_guard lock(probe.mutex);
      probe.setup_thread = std::this_thread::get_id();
      return {};
    };
    c.dispatch = [this](const AppHandlePtr& app, Invocation call) -> bool {
      {
        std::lock_guard lock(probe.mutex);
        probe.dispatch_threads.push_back(std::this_thread::get_id());
        probe.dispatched.push_back(call.command);
      }
      if (call.command == "throw") throw std::runtime_error("boom");
      if (call.command == "echo") {
        asio::post(app->executor(), [this, call = std::move(call)] {
          call.responder->resolve(Json{
              {"args", call.args}, {"window", call.window_label}, {"on_runtime", runtime.running_in_this_thread()}});
        });
        return true;
      }
      if (call.command == "silent") {
        // The handler holds the call and does nothing; destroying it drops the responder
        // unanswered.
        asio::post(app->executor(), [call = std::move(call)] {});
        return true;
      }
      if (call.command == "twice") {
        // All in one handler, so the event marks the moment after the third answer.
        asio::post(app->executor(), [app, r = call.responder] {
          r->resolve(Json("first"));
          r->reject(Json("second"));
          r->resolve(Json("third"));
          (void)app->emit("answered", Json(3));
        });
        return true;
      }
      if (call.command == "exit") {
        asio::post(app->executor(), [app, code = call.args.value("code", 0)] { app->exit(code); });
        return true;
      }
      // Tells the shell that the command is unknown, and the shell then rejects the call.
      return false;
    };
    c.on_window_event = [this](const AppHandlePtr&, WindowEvent& event) {
      std::lock_guard lock(probe.mutex);
      probe.window_events.push_back(event.kind);
      probe.window_events_on_main.push_back(shell->on_main_thread());
      // The decision goes back to the shell through the event's pointer, which is followed only
      // for a close request.
      if (event.kind == WindowEventKind::close_requested && probe.prevent_close) *event.prevent_close = true;
    };
    return c;
  }

  void SetUp() override {
    shell = HeadlessShell::create(callbacks(), runtime.executor());
    ASSERT_TRUE(shell->start());
  }

  // An outer error means that no answer came, for example within the limit, and fails the test. A
  // rejected command is an answer too and comes back with ok set to false.
  CallResult call(std::string command, Json args = Json::object()) {
    auto answer = shell->invoke_and_wait(std::move(command), std::move(args), limit);
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return {};
    }
    return *answer;
  }

  // Declared first so that it is destroyed last: the shell goes before the probe and the run time
  // that its callbacks use.
  runtime::Runtime runtime{2};
  Probe probe;
  std::shared_ptr<HeadlessShell> shell;
};

TEST_F(HeadlessShellTest, UnknownCommandIsRejectedAfterDispatchSawItOnTheMainThread) {
  auto answer = call("no_such_command");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("Command no_such_command not found"));

  std::lock_guard lock(probe.mutex);
  ASSERT_EQ(probe.dispatched, std::vector<std::string>{"no_such_command"});
  // Setup and dispatch share one thread, which is neither the caller's nor the run time's.
  EXPECT_EQ(probe.dispatch_threads[0], probe.setup_thread);
  EXPECT_NE(probe.setup_thread, std::this_thread::get_id());
  EXPECT_NE(probe.setup_thread, std::thread::id());
}

TEST_F(HeadlessShellTest, ResolvesFromTheRunTimeWithArgumentsAndWindowLabel) {
  auto future = shell->invoke("echo", Json{{"text", "привет"}}, "settings");
  ASSERT_EQ(future.wait_for(limit), std::future_status::ready);
  auto answer = future.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, (Json{{"args", {{"text", "привет"}}}, {"window", "settings"}, {"on_runtime", true}}));
}

TEST_F(HeadlessShellTest, DroppedResponderRejects) {
  // The shell turns the lost responder into a rejection, so the caller is not left to run into its
  // time limit.
  auto answer = call("silent");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("the command ended without an answer"));
}

TEST_F(HeadlessShellTest, OnlyTheFirstAnswerCounts) {
  // The answer callback may run on another thread and refers to these locals; waiting for the
  // event makes sure that all three answers are over before they go.
  std::mutex mutex;
  std::vector<CallResult> answers;
  shell->invoke("twice", Json::object(), "main", [&](CallResult r) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(r));
  });
  // Emitted once all three answers have been given.
  ASSERT_TRUE(shell->wait_for_event("answered", limit));
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].value, Json("first"));
}

TEST_F(HeadlessShellTest, ThrowingDispatchRejectsWithItsText) {
  auto answer = call("throw");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("the command failed: boom"));
  EXPECT_TRUE(call("echo").ok) << "the main loop survives";
}

TEST_F(HeadlessShellTest, EventsFromManyThreadsKeepEachThreadsOrderAndReachTheListenerInRecordedOrder) {
  std::vector<EmittedEvent> heard;
  shell->set_event_listener([&](const std::string& event, const Json& payload) {
    heard.push_back({event, payload});  // emissions are serialised: no lock needed
  });
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) EXPECT_TRUE(shell->emit("tick", Json{{"thread", t}, {"seq", i}}));
    });
  }
  for (auto& e : emitters) e.join();

  auto events = shell->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(threads * per_thread));
  // Threads may interleave freely, but the seq values of one thread have to come as 0, 1, 2 and so
  // on up to 199; next holds the number expected from each.
  std::vector<int> next(threads, 0);
  for (const auto& e : events) {
    ASSERT_EQ(e.event, "tick");
    int t = e.payload.at("thread").get<int>();
    EXPECT_EQ(e.payload.at("seq").get<int>(), next[t]++);
  }
  ASSERT_EQ(heard.size(), events.size());
  // Comparing by index shows that the listener heard the events of different threads in the very
  // order in which they were recorded.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(heard[i].event, events[i].event);
    EXPECT_EQ(heard[i].payload, events[i].payload);
  }
}

TEST_F(HeadlessShellTest, WaitForEventSeesPastAndLaterEventsAndTimesOut) {
  ASSERT_TRUE(shell->emit("early", Json(1)));
  EXPECT_EQ(shell->wait_for_event("early", 0ms), Json(1));

  std::thread later([&] {
    // The pause makes it likely that the wait starts first, but the test passes in either order
    // because past events count.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(shell->emit("late", Json{{"n", 2}}));
  });
  EXPECT_EQ(shell->wait_for_event("late", limit), (Json{{"n", 2}}));
  later.join();

  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(shell->wait_for_event("never", 30ms), std::nullopt);
  // Only a lower bound, since a busy machine may wake the test much later.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
}

TEST_F(HeadlessShellTest, MainWindowRecordsItsActionsInOrder) {
  EXPECT_EQ(shell->window("other"), nullptr);
  auto window = shell->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->label(), "main");
  EXPECT_TRUE(window->visible());

  EXPECT_TRUE(window->hide());
  EXPECT_FALSE(window->visible());
  EXPECT_TRUE(window->show());
  EXPECT_TRUE(window->set_focus());
  EXPECT_TRUE(window->visible());
  using A = HeadlessWindow::Action;
  EXPECT_EQ(shell->headless_window("main")->actions(), (std::vector<A>{A::hide, A::show, A::set_focus}));
}

TEST_F(HeadlessShellTest, CloseRequestIsPreventedOrCarriedOut) {
  struct Case {
    bool prevent;
    bool closed;
    std::vector<WindowEventKind> seen;
  };
  // The order matters: the second case closes the main window for good, so no further case could
  // ask for it.
  const Case cases[] = {
      {true, false, {WindowEventKind::close_requested}},
      {false, true, {WindowEventKind::close_requested, WindowEventKind::destroyed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prevent ? "prevented" : "carried out");
    {
      std::lock_guard lock(probe.mutex);
      probe.prevent_close = c.prevent;
      probe.window_events.clear();
      probe.window_events_on_main.clear();
    }
    // Taken before the request, so the handle can still be asked about its state once the shell
    // has let the window go.
    auto window = shell->window("main");
    ASSERT_NE(window, nullptr);

    auto result = shell->request_close("main");
    ASSERT_TRUE(result) << result.error();
    // A prevented close is a success with the value false; an error is what a missing window
    // gives, as the last check shows.
    EXPECT_EQ(*result, c.closed);
    EXPECT_EQ(shell->window("main") == nullptr, c.closed);
    EXPECT_EQ(window->visible(), !c.closed);
    EXPECT_EQ(window->show().has_value(), !c.closed) << "a closed window refuses to show";

    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.window_events, c.seen);
    EXPECT_EQ(probe.window_events_on_main, std::vector<bool>(c.seen.size(), true));
  }
  EXPECT_FALSE(shell->request_close("main")) << "no window is left to close";
}

TEST_F(HeadlessShellTest, ExitEndsTheLoopWithTheFirstCode) {
  EXPECT_EQ(shell->exit_code(), std::nullopt);
  EXPECT_EQ(shell->wait_for_exit(10ms), std::nullopt);

  shell->invoke("exit", Json{{"code", 3}});
  EXPECT_EQ(shell->wait_for_exit(limit), 3);
  // The first code stays: the wait below still returns 3, and needs no limit because the loop has
  // already ended.
  shell->exit(5);
  EXPECT_EQ(shell->wait_for_exit(), 3);

  // The loop is gone: work no longer runs and calls are rejected, not left waiting.
  std::atomic<bool> ran = false;
  shell->post_to_main([&] { ran = true; });
  auto answer = call("echo");
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(ran);
}

TEST_F(HeadlessShellTest, PostedWorkRunsInOrderOnTheMainThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    shell->post_to_main([&, i] {
      std::lock_guard lock(mutex);
      // A wrong thread records -1, so comparing the numbers checks both order and thread.
      order.push_back(shell->on_main_thread() ? i : -1);
      if (i == 49) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(limit), std::future_status::ready);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(HeadlessShellTest, StartsOnlyOnce) {
  auto again = shell->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the shell has already been started");
}

TEST_F(HeadlessShellTest, LastReferenceDroppedOnTheMainThreadEndsCleanly) {
  std::promise<void> release;
  std::promise<void> released;
  auto go = release.get_future();
  // The posted work owns the shell, waits until the test has dropped its own reference, and then
  // drops the last one on the main thread. A thread cannot join itself, so the destructor has to
  // notice where it runs for released to be fulfilled in time.
  shell->post_to_main([owner = shell, &go, &released]() mutable {
    go.wait();
    owner.reset();  // runs the destructor here, on the thread it would join
    released.set_value();
  });
  // Has to come before release is fulfilled, or the test could be the one to run the destructor.
  shell.reset();
  release.set_value();
  EXPECT_EQ(released.get_future().wait_for(limit), std::future_status::ready);
}

TEST(HeadlessShellSetup, FailedSetupIsReportedAndCallsAreRejected) {
  runtime::Runtime runtime(1);
  std::atomic<int> dispatched = 0;
  ShellCallbacks callbacks;
  // Both ways out are failures with different texts, so the check on started.error() also proves
  // that the window was there.
  callbacks.setup = [](const AppHandlePtr& app) -> Result<void> {
    // The window exists before setup, as in the real shells.
    if (!app->window("main")) return fail("no main window during setup");
    return fail("CREDENTIAL_STORE: locked");
  };
  callbacks.dispatch = [&](const AppHandlePtr&, Invocation) {
    ++dispatched;
    return true;
  };
  auto shell = HeadlessShell::create(callbacks, runtime.executor());

  // A call made before start waits for setup, and is then refused with the rest.
  auto early = shell->invoke("echo");
  auto started = shell->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "CREDENTIAL_STORE: locked");
  ASSERT_EQ(early.wait_for(limit), std::future_status::ready);
  auto answer = early.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("the shell has not started"));
  EXPECT_EQ(dispatched, 0);
}

TEST(HeadlessShellSetup, ExecutorIsTheOneGiven) {
  runtime::Runtime runtime(1);
  // No callbacks at all: a missing setup counts as success and a missing dispatch as one that
  // knows no command.
  auto shell = HeadlessShell::create({}, runtime.executor());
  EXPECT_TRUE(shell->executor() == boost::asio::any_io_executor(runtime.executor()));
  ASSERT_TRUE(shell->start());
  auto answer = shell->invoke_and_wait("anything", Json::object(), limit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, Json("Command anything not found")) << "no dispatch recognises nothing";
}

}  // namespace
}  // namespace lindevar::shell
