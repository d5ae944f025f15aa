/*
 * Gives command tests an application state installed over doubles for the HTTP service, the
 * credential store, the file dialogs and the background services, while commands still go through
 * the program's own dispatcher. A test queues an HTTP answer, sends a command by name with call,
 * then looks at the recorded requests, the store, the emitted events and the service counters.
 * Installing again puts a new state over the same doubles, so requests, events and counts carry
 * over from one install to the next.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/app_state.hpp"
#include "platform/dialogs/scripted_file_dialogs.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/win32/win32_api.hpp"
#include "support/fake_http_transport.hpp"
#include "support/run_sync.hpp"

namespace lindevar::testing {

// An application handle that records what the program emits and runs tasks on a test runtime.
class RecordingApp final : public shell::AppHandle {
 public:
  explicit RecordingApp(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // Commands emit from runtime threads while the test thread reads, so the list is guarded; events
  // stay in the order in which the lock was taken.
  Result<void> emit(std::string_view event, json::Json payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
    return {};
  }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  // Runs the work at once on the calling thread, so a caller must not hold a lock that the work
  // takes too.
  void post_to_main(std::function<void()> work) override { work(); }
  boost::asio::any_io_executor executor() override { return executor_; }
  std::optional<shell::RgbaImage> default_window_icon() const override { return std::nullopt; }
  platform::win32::Win32Api& win32() override { return platform::win32::system_api(); }
  // Fails on each call, so code that asks for a tray gets an error here and not a tray that does
  // nothing.
  Result<void> create_tray(std::vector<shell::TrayMenuItem>, std::optional<shell::RgbaImage>,
                           shell::TrayMenuHandler) override {
    return fail("no tray here");
  }
  // Returns a copy made under the lock, so the caller can walk it while tasks go on emitting.
  std::vector<std::pair<std::string, json::Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

// The shared counter goes up in the constructor and down in the destructor. It therefore shows
// whether a handle was destroyed, which stopping alone does not change.
class FakeRuntimeHandle final : public core::ClipboardRuntimeHandle {
 public:
  FakeRuntimeHandle(bool watching, std::shared_ptr<std::atomic<int>> alive) : watching_(watching), alive_(alive) {
    ++*alive_;
  }
  ~FakeRuntimeHandle() override { --*alive_; }
  bool watching() const override { return watching_; }
  // Counts the call even when the value stays the same: setting true on a watching handle still
  // moves the generation from 0 to 1.
  void set_watching(bool watching) override {
    watching_ = watching;
    ++generation_;
  }
  void raise_feed_resync() override { ++resyncs_; }
  void stop_and_wait() override { watching_ = false; }
  int generation() const { return generation_; }
  int resyncs() const { return resyncs_; }

 private:
  std::atomic<bool> watching_;
  std::atomic<int> generation_{0};
  std::atomic<int> resyncs_{0};
  // Shared with the services object, so a handle that outlives it can still lower the count.
  std::shared_ptr<std::atomic<int>> alive_;
};

// Background services that count what they start instead of connecting or watching anything.
struct CountingServices {
  std::atomic<int> stream_starts{0};
  std::atomic<int> runtime_starts{0};
  std::shared_ptr<std::atomic<int>> runtimes_alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> fail_runtime{false};
  // The task below returns at once, so its stop receivers are kept here for a test to see whether
  // a stream was told to stop. Guarded by the mutex.
  std::vector<runtime::WatchReceiver<bool>> stream_stops;
  std::mutex mutex;
  // Runs inside a runtime start, while the clipboard_runtime lock is held.
  std::function<boost::asio::awaitable<void>()> during_runtime_start;

  // The two closures capture this object by pointer, so it must outlive each call to the services
  // returned here.
  core::BackgroundServices make() {
    core::BackgroundServices services;
    services.event_stream_task = [this](shell::AppHandlePtr, network::ApiClient, std::string,
                                        runtime::WatchReceiver<bool> stop) -> boost::asio::awaitable<void> {
      ++stream_starts;
      std::lock_guard lock(mutex);
      stream_stops.push_back(std::move(stop));
      co_return;
    };
    services.start_clipboard_runtime =
        [this](platform::win32::Win32Api&, network::ApiClient, std::string,
               std::string) -> boost::asio::awaitable<Result<std::unique_ptr<core::ClipboardRuntimeHandle>>> {
      ++runtime_starts;
      // The start is already counted and the failure flag not yet read, so the hook can still make
      // this start fail, and a failed start counts as a start.
      if (during_runtime_start) co_await during_runtime_start();
      if (fail_runtime) co_return fail("CLIPBOARD_MONITOR: no listener");
      co_return std::make_unique<FakeRuntimeHandle>(true, runtimes_alive);
    };
    return services;
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  // Declared first because the application handle takes its executor during construction; members
  // die in reverse order, so the runtime goes last.
  runtime::Runtime runtime_{4};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<FakeHttpTransport> http_ = std::make_shared<FakeHttpTransport>();
  CountingServices services_;
  std::shared_ptr<platform::ScriptedFileDialogs> dialogs_ = std::make_shared<platform::ScriptedFileDialogs>();
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>(runtime_.executor());
  std::shared_ptr<core::AppState> state_;

  void SetUp() override { install(); }
  void install() {
    auto installed =
        core::install_app_state(app_, {"https://devices.example", store_, http_, services_.make(), dialogs_});
    ASSERT_TRUE(installed) << installed.error();
    state_ = *installed;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return run_sync(runtime_, std::move(task));
  }
  void set_session(session::DeviceSession session) {
    // The lock guard is a temporary that lives until the end of the statement, so the assignment
    // happens under the lock. Only the session in memory changes; the credential store is not
    // written.
    run([&]() -> boost::asio::awaitable<void> { *co_await state_->session.lock() = session; }());
  }
  // Has a secret, no pending attempt and no revoked flag. The device id d1 is the one the logout
  // tests expect in the DELETE path.
  static session::DeviceSession trusted(std::string secret = "s3cr3t") {
    return {std::nullopt, "g1", "d1", std::move(secret), false};
  }

  struct Answer {
    bool ok;
    json::Json value;
  };
  // Calls a command as the shell would; nullopt when the table does not know the name. A command
  // that never answers fails the test and gives a failed, empty answer.
  std::optional<Answer> call(std::string command, json::Json args = json::Json::object()) {
    // Shared with the responder, which may still answer after the caller gave up.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    auto responder = std::make_shared<shell::Responder>([answered](bool ok, json::Json value) {
      // A promise takes one value and throws on a second, so a command has to answer once only.
      answered->set_value({ok, std::move(value)});
    });
    // Copied because the command string is moved into the request, and the failure message below
    // still needs the name.
    const std::string name = command;
    bool known = commands::dispatch_command(app_, {std::move(command), std::move(args), "main", responder});
    // Drops the test's own reference, so from here the responder lives only as long as the command
    // side keeps it.
    responder.reset();
    if (!known) return std::nullopt;
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return Answer{false, json::Json()};
    }
    return answer.get();
  }

  // Waits for every one of `futures` until one deadline; false, with a failure, when one is late.
  template <typename T>
  static bool all_ready(std::vector<std::future<T>>& futures, std::chrono::seconds limit, const char* what) {
    // One deadline for the whole list: with a limit of 10 seconds, if the first future takes 7,
    // the others share the remaining 3. The values are not taken, so the caller can still get
    // them.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& future : futures) {
      if (future.wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << what;
        return false;
      }
    }
    return true;
  }
};

}  // namespace lindevar::testing
