/*
 * Tests the command that switches clipboard watching on and off, using a fake runtime that counts
 * how often it was set. The switch first needs a trusted session. Switching on then starts a
 * runtime if the slot is empty and sets the switch on it, while switching off works without one.
 */
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {
namespace {

class WatchingTest : public CommandsTest {
 protected:
  // The running fake runtime's generation, or -1 when none runs.
  int generation() {
    return run([&]() -> boost::asio::awaitable<int> {
      auto runtime = co_await state_->clipboard_runtime.lock();
      if (!*runtime) co_return -1;
      // The cast to a reference throws if the slot holds another kind of handle, so a wrong type
      // cannot pass for a number.
      co_return dynamic_cast<FakeRuntimeHandle&>(*(*runtime)->handle).generation();
    }());
  }
  // A call the shell refused becomes a failed answer with a null value, so the caller always has
  // an answer to look at.
  Answer set(json::Json enabled) {
    auto answer = call("set_clipboard_watching", {{"enabled", std::move(enabled)}});
    EXPECT_TRUE(answer);
    return answer.value_or(Answer{false, nullptr});
  }
};

TEST_F(WatchingTest, OnlyATrustedDeviceCanSwitch) {
  session::DeviceSession pending;
  // The pending session has a secret as well, which shows that a secret alone is not enough to
  // switch.
  pending.pending = session::BootstrapAttempt{"r", "s", "n", "windows"};
  pending.secret = "s";
  session::DeviceSession revoked = trusted();
  revoked.revoked = true;
  for (const auto& session : {session::DeviceSession{}, pending, revoked}) {
    set_session(session);
    // Switching off is refused too, although it would start nothing.
    for (bool enabled : {true, false}) {
      auto answer = set(enabled);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, "DISCONNECTED: Device is not connected");
    }
  }
  EXPECT_EQ(services_.runtime_starts, 0);
}

TEST_F(WatchingTest, SwitchingOnStartsARuntimeWhenNoneRuns) {
  set_session(trusted());
  auto off = set(false);
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["clipboardWatching"], false);
  EXPECT_EQ(services_.runtime_starts, 0) << "switching off starts nothing";

  auto on = set(true);
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value["status"], "trusted");
  EXPECT_EQ(on.value["clipboardWatching"], true);
  EXPECT_EQ(services_.runtime_starts, 1);
  EXPECT_EQ(generation(), 1) << "the switch is set on the new runtime too";
}

// The five calls count as on 1, off 2, off 3, on 4 and on 5, all on the one runtime started by the
// first.
TEST_F(WatchingTest, EverySettingRaisesTheGeneration) {
  set_session(trusted());
  ASSERT_TRUE(set(true).ok);
  EXPECT_EQ(set(false).value["clipboardWatching"], false);
  EXPECT_EQ(set(false).value["clipboardWatching"], false);
  EXPECT_EQ(set(true).value["clipboardWatching"], true);
  EXPECT_EQ(set(true).value["clipboardWatching"], true);
  EXPECT_EQ(generation(), 5) << "also when the value does not change";
  EXPECT_EQ(services_.runtime_starts, 1);
}

TEST_F(WatchingTest, ARuntimeThatCannotStartIsReported) {
  set_session(trusted());
  services_.fail_runtime = true;
  auto on = set(true);
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.value, "CLIPBOARD_UNAVAILABLE: Clipboard listener could not start");
  // With no runtime there is nothing to stop, so switching off succeeds even after the failed
  // start.
  auto off = set(false);
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(off.value["clipboardWatching"], false);
}

// Null, 1 and "true" are not converted. The call fails while its arguments are read, before a
// runtime is started.
TEST_F(WatchingTest, TheArgumentMustBeABoolean) {
  set_session(trusted());
  for (const json::Json& bad : {json::Json(nullptr), json::Json(1), json::Json("true")}) {
    auto answer = set(bad);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(
        answer.value.get<std::string>().starts_with("invalid args `enabled` for command `set_clipboard_watching`"))
        << answer.value;
  }
  EXPECT_EQ(services_.runtime_starts, 0);
}

}  // namespace
}  // namespace lindevar::testing
