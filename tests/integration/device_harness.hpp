#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/clipboard_service.hpp"
#include "app/startup.hpp"
#include "platform/win32/emulated_win32.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/device_service/device_model.hpp"
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {

// One device as the page sees it: its own shell, AppState and credential store, the real command
// table and the real HTTP transport. Background services are counted, not run, unless the device
// is given a clipboard of its own: then its clipboard runtime really runs on that clipboard.
class TestDevice {
 public:
  TestDevice(runtime::Runtime& runtime, const std::string& base_url) : runtime_(runtime) {
    start(base_url, services_.make(), nullptr);
  }
  // `clipboard` must outlive the runtime's executor.
  TestDevice(runtime::Runtime& runtime, const std::string& base_url, platform::win32::EmulatedWin32& clipboard)
      : runtime_(runtime), clipboard_(&clipboard) {
    app::SystemServiceOptions options;
    options.on_runtime_end = [ended = runtimes_ended_] { ++*ended; };
    auto services = app::system_background_services(std::move(options));
    services.start_clipboard_runtime = [start = services.start_clipboard_runtime, started = runtimes_started_](
                                           platform::win32::Win32Api& win32, network::ApiClient api, std::string secret,
                                           std::string device_id) {
      return counted_start(start, started, win32, std::move(api), std::move(secret), std::move(device_id));
    };
    start(base_url, std::move(services), &clipboard);
  }
  ~TestDevice() {
    if (clipboard_ != nullptr) stop_event_stream();
    stop_clipboard_runtime();
    if (clipboard_ != nullptr) {
      // A runtime's task runs on after its stop until every synced text it wrote or sent has
      // expired or changed: another program's copy changes them all, so each task ends at its
      // next tick and nothing of it is left when the run time stops.
      EXPECT_TRUE(clipboard_->copy_text(u"the end"));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (*runtimes_ended_ < *runtimes_started_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(*runtimes_ended_, *runtimes_started_) << "a clipboard runtime outlived its stop";
    }
    shell_->exit(0);
  }

  struct Answer {
    bool ok = false;
    json::Json value;
  };
  Answer call(std::string command, json::Json args = json::Json::object(),
              std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto answer = shell_->invoke_and_wait(std::move(command), std::move(args), limit);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    return {answer->ok, answer->value};
  }
  // The call must succeed; its result.
  json::Json ok(std::string command, json::Json args = json::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
    return answer.value;
  }
  std::string status() { return ok("state")["status"]; }

  platform::MemoryCredentialStore& store() { return *store_; }
  platform::ScriptedFileDialogs& dialogs() { return *dialogs_; }
  CountingServices& services() { return services_; }
  shell::AppHandlePtr app() const { return shell_; }
  shell::HeadlessShell& shell() const { return *shell_; }

  // Stops the running event stream and waits until its task has ended (it then clears its part).
  void stop_event_stream() {
    auto state = core::app_state(shell_);
    auto ask = [](std::shared_ptr<core::AppState> state, bool stop) -> boost::asio::awaitable<bool> {
      auto slot = co_await state->event_stream.lock();
      if (*slot && stop) (*slot)->stop.send(true);
      co_return slot->has_value();
    };
    if (!state || !run_sync(runtime_, ask(state, true))) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (run_sync(runtime_, ask(state, false)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(run_sync(runtime_, ask(state, false))) << "the event stream outlived its stop";
  }

  // Takes the running clipboard runtime out of the device and waits for its listener thread.
  void stop_clipboard_runtime() {
    auto taken = run_sync(
        runtime_,
        [](std::shared_ptr<core::AppState> state) -> boost::asio::awaitable<std::optional<core::ClipboardRuntime>> {
          if (!state) co_return std::nullopt;
          auto slot = co_await state->clipboard_runtime.lock();
          co_return std::exchange(*slot, std::nullopt);
        }(core::app_state(shell_)));
    if (taken && taken->handle) taken->handle->stop_and_wait();
  }

 private:
  void start(const std::string& base_url, core::BackgroundServices services, platform::win32::Win32Api* clipboard) {
    shell_ = shell::HeadlessShell::create(
        app::app_shell_callbacks({base_url, store_, nullptr, std::move(services), dialogs_}), runtime_.executor(),
        clipboard);
    auto started = shell_->start();
    EXPECT_TRUE(started) << started.error();
  }

  using RuntimeStart = decltype(core::BackgroundServices::start_clipboard_runtime);
  static boost::asio::awaitable<Result<std::unique_ptr<core::ClipboardRuntimeHandle>>> counted_start(
      RuntimeStart start, std::shared_ptr<std::atomic<int>> started, platform::win32::Win32Api& win32,
      network::ApiClient api, std::string secret, std::string device_id) {
    auto result = co_await start(win32, std::move(api), std::move(secret), std::move(device_id));
    if (result) ++*started;
    co_return result;
  }

  runtime::Runtime& runtime_;
  platform::win32::EmulatedWin32* clipboard_ = nullptr;
  std::shared_ptr<std::atomic<int>> runtimes_started_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> runtimes_ended_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<platform::ScriptedFileDialogs> dialogs_ = std::make_shared<platform::ScriptedFileDialogs>();
  CountingServices services_;
  std::shared_ptr<shell::HeadlessShell> shell_;
};

}  // namespace lindevar::testing
