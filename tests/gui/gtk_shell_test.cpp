// The real window shell with the real page, in this process, watched from inside the page.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "gui/gui_fixture.hpp"
#include "platform/memory_credential_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/device_service/device_model.hpp"

namespace lindevar::testing {
namespace {

// Reports policy violations, script errors, which screen the page shows and where the page is.
constexpr const char* kProbe = R"JS((() => {
  const post = (m) => window.webkit.messageHandlers.lindevarProbe.postMessage(String(m));
  window.__probe = post;
  document.addEventListener("securitypolicyviolation", (e) => post("csp:" + e.effectiveDirective));
  window.addEventListener("error", (e) => post("error:" + e.message));
  let shown = "";
  const report = () => {
    const screen = document.querySelector('[data-testid="create-group"]') ? "pairing" : "";
    if (screen && screen !== shown) post("screen:" + (shown = screen));
  };
  document.addEventListener("DOMContentLoaded", () => {
    post("loaded:" + location.href);
    new MutationObserver(report).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
})();)JS";

// WebKit takes the first thread that uses it as its main thread for the life of the process, and
// when that thread ends it waits for work only that thread could run. So every shell here runs on
// one thread that never ends.
std::future<void> on_shell_thread(std::function<void()> work) {
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::packaged_task<void()>> tasks;
  };
  static Queue* const queue = [] {
    auto* q = new Queue;  // outlives the process's static destructors, as the thread does
    std::thread([q] {
      for (;;) {
        std::packaged_task<void()> task;
        {
          std::unique_lock lock(q->mutex);
          q->ready.wait(lock, [q] { return !q->tasks.empty(); });
          task = std::move(q->tasks.front());
          q->tasks.pop_front();
        }
        task();
      }
    }).detach();
    return q;
  }();
  std::packaged_task<void()> task(std::move(work));
  auto done = task.get_future();
  {
    std::lock_guard lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
  }
  queue->ready.notify_one();
  return done;
}

// The bounds of one test: set-up, each wait, teardown. Five waits and both ends stay under the
// test main's limit for the whole test.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kEndLimit = std::chrono::seconds(20);

class GtkShellTest : public ::testing::Test {
 protected:
  DeviceService service_;
  DeviceModel model_{service_};
  runtime::Runtime runtime_{2};
  MessageLog page_;
  std::atomic<int> state_calls_{0};
  std::shared_ptr<shell::GtkShell> shell_;
  std::future<void> shell_ended_;
  std::optional<Result<int>> outcome_;

  void SetUp() override {
    LINDEVAR_REQUIRE_DISPLAY();
    auto context = app::generated_context(shell::embedded_web_asset_table(), std::nullopt);
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE(service_.start_result());
    // The real page and core against the stand-in service, with the system's HTTP client.
    auto callbacks = app::app_shell_callbacks(
        {service_.base_url(), std::make_shared<platform::MemoryCredentialStore>(), nullptr, {}});
    auto dispatch = callbacks.dispatch;
    callbacks.dispatch = [this, dispatch](const shell::AppHandlePtr& app, shell::Invocation call) {
      if (call.command == "state") ++state_calls_;
      return dispatch(app, std::move(call));
    };
    shell_ = shell::GtkShell::create(std::move(*context), std::move(callbacks), runtime_.executor(),
                                     shell::PageProbe{kProbe, [this](const std::string& m) { page_.add(m); }});
    shell_ended_ = on_shell_thread([this] { outcome_ = shell_->run(); });
    ASSERT_TRUE(page_.wait_for("screen:", kStartLimit)) << "the page never showed a screen";
  }

  void TearDown() override {
    if (!shell_) return;
    shell_->exit(0);
    if (shell_ended_.valid() && shell_ended_.wait_for(kEndLimit) != std::future_status::ready) {
      // The fixture's members are still in use by the shell's thread: nothing may be torn down.
      std::fprintf(stderr, "the shell did not end within %lld s of exit(0)\n",
                   static_cast<long long>(kEndLimit.count()));
      std::abort();
    }
    if (outcome_) {
      ASSERT_TRUE(*outcome_) << outcome_->error();
      EXPECT_EQ(**outcome_, 0);
    }
  }

  void probe(const std::string& script) { shell_->probe_page(script); }
};

TEST_F(GtkShellTest, PageLoadsUnderItsPolicyAndShowsThePairingScreen) {
  // A device with no session: the page read its state and offers to create or join a group.
  EXPECT_EQ(page_.wait_for("screen:", std::chrono::seconds(1)), "screen:pairing");
  EXPECT_GE(state_calls_, 1);
  EXPECT_EQ(page_.wait_for("loaded:", std::chrono::seconds(1)), "loaded:lindevar://localhost/index.html");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(page_.count("csp:"), 0u) << "the page's own files break no rule";
  EXPECT_EQ(page_.count("error:"), 0u);
}

TEST_F(GtkShellTest, PolicyBlocksInlineScriptButLetsInlineStyleThrough) {
  probe(R"JS(
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.body.appendChild(s);
    const p = document.createElement("p");
    p.setAttribute("style", "color: rgb(1, 2, 3)");
    document.body.appendChild(p);
    setTimeout(() => __probe("result:" + (window.__inlineRan === true) + " " + getComputedStyle(p).color), 200);
  )JS");
  auto result = page_.wait_for("result:", kWait);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "result:false rgb(1, 2, 3)");
  EXPECT_TRUE(page_.wait_for("csp:", kWait, "script-src"));
}

TEST_F(GtkShellTest, EmittedEventsReachTheSubscribedPage) {
  ASSERT_TRUE(eventually([&] { return state_calls_ >= 1; }, kWait));
  // The page subscribes right after its first call: once an event makes it read state again, the
  // subscriptions have landed. Then wait for the reads those events caused to settle.
  const int first = state_calls_;
  auto last_emit = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto subscribed = [&] {
    if (state_calls_ > first) return true;
    if (std::chrono::steady_clock::now() - last_emit > std::chrono::milliseconds(250)) {
      last_emit = std::chrono::steady_clock::now();
      (void)shell_->emit("clipboard-watching-changed", nullptr);
    }
    return false;
  };
  ASSERT_TRUE(eventually(subscribed, kWait)) << "the page never subscribed";
  int settled = -1;
  const auto quiet = [&] {
    const int now = state_calls_;
    if (now == settled) return true;
    settled = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return false;
  };
  ASSERT_TRUE(eventually(quiet, kWait));
  const int before = state_calls_;
  ASSERT_TRUE(shell_->emit("clipboard-watching-changed", nullptr));
  EXPECT_TRUE(eventually([&] { return state_calls_ == before + 1; }, kWait)) << "the page read state again";
  ASSERT_TRUE(shell_->emit("device-event", {{"type", "reconnected"}}));
  EXPECT_TRUE(eventually([&] { return state_calls_ == before + 2; }, kWait));
  ASSERT_TRUE(shell_->emit("file-progress", {{"fileId", "f"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state_calls_, before + 2) << "no subscription, no delivery";
}

TEST_F(GtkShellTest, OtherOriginsAndNewWindowsAreRefused) {
  const int before = state_calls_;
  probe(R"JS(
    const opened = window.open("lindevar://localhost/index.html");
    __probe("opened:" + (opened === null));
    location.href = "about:blank";
    setTimeout(() => __probe("href:" + location.href), 500);
  )JS");
  EXPECT_EQ(page_.wait_for("opened:", kWait), "opened:true");
  EXPECT_EQ(page_.wait_for("href:", kWait), "href:lindevar://localhost/index.html");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state_calls_, before) << "no second page ran";

  // The page's own origin stays reachable: a reload is a new page that asks for state again.
  probe(R"JS(location.href = "lindevar://localhost/index.html?again";)JS");
  EXPECT_TRUE(page_.wait_for("loaded:", kWait, "?again"));
  EXPECT_TRUE(eventually([&] { return state_calls_ == before + 1; }, kWait));
}

TEST_F(GtkShellTest, ShellCommandsOutsideTheGrantAreRefusedWithoutAProgramCode) {
  // Sent through the page's own transport, as a page script would; the page's glue sees the
  // answers, so the outcome is read from the calls' side effects: none of them runs a command.
  const int before = state_calls_;
  probe(R"JS(
    const t = window.__LINDEVAR_TRANSPORT__;
    for (const cmd of ["plugin:window|close", "plugin:device-platform|load_secret", "plugin:event|Listen"])
      t.send(JSON.stringify({ kind: "invoke", id: 900000 + cmd.length, cmd, args: {} }));
    t.send(JSON.stringify({ kind: "invoke", id: 910000, cmd: "state", args: {} }));
    setTimeout(() => __probe("sent:" + document.title), 300);
  )JS");
  ASSERT_TRUE(page_.wait_for("sent:", kWait));
  EXPECT_TRUE(eventually([&] { return state_calls_ == before + 1; }, kWait)) << "the application command still runs";
  // The window is still there: "plugin:window|close" did nothing.
  auto window = shell_->window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible());
}

}  // namespace
}  // namespace lindevar::testing
