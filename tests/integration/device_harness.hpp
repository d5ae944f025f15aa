#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/startup.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/device_service/device_model.hpp"
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {

// One device as the page sees it: its own shell, AppState and credential store, the real command
// table and the real HTTP transport; background services are counted, not run.
class TestDevice {
 public:
  TestDevice(runtime::Runtime& runtime, const std::string& base_url) {
    shell_ = shell::HeadlessShell::create(app::app_shell_callbacks({base_url, store_, nullptr, services_.make()}),
                                          runtime.executor());
    auto started = shell_->start();
    EXPECT_TRUE(started) << started.error();
  }
  ~TestDevice() { shell_->exit(0); }

  struct Answer {
    bool ok = false;
    json::Json value;
  };
  Answer call(std::string command, json::Json args = json::Json::object()) {
    auto answer = shell_->invoke_and_wait(std::move(command), std::move(args), std::chrono::seconds(10));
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
  CountingServices& services() { return services_; }

 private:
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  CountingServices services_;
  std::shared_ptr<shell::HeadlessShell> shell_;
};

}  // namespace lindevar::testing
