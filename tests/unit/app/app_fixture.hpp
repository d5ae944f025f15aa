/*
 * Gives tests a running program without a screen, network or system credential store. The
 * callbacks share store_ and http_ with the fixture, so a test can prepare them before start() and
 * look at them afterwards. make_shell() builds the shell without starting it, and one of the two
 * must have run before call() or count_events(), which use shell_ unchecked.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/startup.hpp"
#include "runtime/runtime.hpp"
#include "session/session_storage.hpp"
#include "shell/headless/headless_shell.hpp"
#include "unit/commands/commands_fixture.hpp"
#include "support/eventually.hpp"

namespace lindevar::testing {

// The program's real shell callbacks behind a headless shell, with fake background services and
// an in-memory credential store.
class AppTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{4};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<FakeHttpTransport> http_ = std::make_shared<FakeHttpTransport>();
  CountingServices services_;
  std::shared_ptr<shell::HeadlessShell> shell_;

  void TearDown() override {
    // The shell was built on the runtime's executor, so the fixture lets go of it before the
    // runtime stops.
    shell_.reset();
    runtime_.stop();
  }

  std::shared_ptr<shell::HeadlessShell> make_shell() {
    shell_ = shell::HeadlessShell::create(
        app::app_shell_callbacks({"https://devices.example", store_, http_, services_.make()}), runtime_.executor());
    return shell_;
  }
  Result<void> start() { return make_shell()->start(); }

  void store_session(const session::DeviceSession& session) {
    auto stored = session::persist_session(*store_, session);
    ASSERT_TRUE(stored) << stored.error();
  }
  static session::DeviceSession trusted() { return {std::nullopt, "g1", "d1", "s3cr3t", false}; }

  // Sends the command with an empty argument object. The checks are non-fatal because gtest's
  // fatal ones need a void function, so a missing answer is recorded as a failure and returned as
  // JSON null.
  json::Json call(std::string command) {
    auto answer = shell_->invoke_and_wait(std::move(command), json::Json::object(), std::chrono::seconds(5));
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->ok) << answer->value.dump();
    return answer->value;
  }
  std::size_t count_events(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == name;
    return n;
  }
};

}  // namespace lindevar::testing
