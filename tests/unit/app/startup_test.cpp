#include "unit/app/app_fixture.hpp"

namespace lindevar::testing {
namespace {

TEST_F(AppTest, EmptyStoreStartsDisconnectedWithNoBackgroundService) {
  ASSERT_TRUE(start());
  EXPECT_EQ(call("state")["status"], "disconnected");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(services_.stream_starts, 0);
  EXPECT_EQ(services_.runtime_starts, 0);
  EXPECT_EQ(count_events("clipboard-watching-changed"), 0u);
}

TEST_F(AppTest, StoredTrustedSessionBringsUpBothServicesWithoutThePage) {
  store_session(trusted());
  ASSERT_TRUE(start());
  ASSERT_TRUE(
      eventually([&] { return services_.runtime_starts == 1 && count_events("clipboard-watching-changed") == 1; }));
  EXPECT_EQ(services_.stream_starts, 1);
  const auto state = call("state");
  EXPECT_EQ(state["status"], "trusted");
  EXPECT_EQ(state["clipboardWatching"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_events("clipboard-watching-changed"), 1u) << "emitted once";
}

TEST_F(AppTest, StoredPendingSessionReportsPendingAndStartsNothing) {
  session::DeviceSession pending;
  pending.pending = session::BootstrapAttempt{"6f1c2f0e-5d7b-4c1e-9a51-2b3c4d5e6f70",
                                              "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY", "Ноутбук", "windows"};
  pending.secret = pending.pending->secret;  // a pairing in progress keeps its bootstrap secret
  store_session(pending);
  ASSERT_TRUE(start());
  EXPECT_EQ(call("state")["status"], "pending");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(services_.stream_starts + services_.runtime_starts, 0);
}

TEST_F(AppTest, UnreadableStoredSessionStartsEmptyAndKeepsTheEntries) {
  store_session(trusted());
  ASSERT_TRUE(store_->write("Lindevar", "session-metadata", "{not json"));
  const auto before = store_->contents();
  ASSERT_TRUE(start());
  EXPECT_EQ(call("state")["status"], "disconnected");
  EXPECT_EQ(store_->contents(), before) << "nothing deleted or rewritten";
  EXPECT_EQ(services_.stream_starts, 0);
}

TEST_F(AppTest, TrayFailureAbandonsStartUpAndLeavesTheStoreAlone) {
  store_session(trusted());
  const auto before = store_->contents();
  make_shell()->fail_tray_creation("no notification area");
  auto started = shell_->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no notification area");
  EXPECT_EQ(store_->contents(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(services_.stream_starts + services_.runtime_starts, 0) << "startup_task never ran";
}

TEST_F(AppTest, RegistersThePluginAndTheTrayMenu) {
  auto callbacks = app::app_shell_callbacks({"https://devices.example", store_, http_, {}});
  EXPECT_EQ(callbacks.plugin, "device-platform");
  ASSERT_TRUE(start());
  auto tray = shell_->tray();
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->items.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"open", "Открыть"}, {"toggle", "Приостановить / продолжить"}, {"exit", "Выйти"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tray->items[i].id, expected[i].first);
    EXPECT_EQ(tray->items[i].label, expected[i].second);
  }
  EXPECT_FALSE(tray->icon) << "the headless shell has no default icon";
}

TEST_F(AppTest, TrayTakesTheDefaultWindowIcon) {
  make_shell()->set_default_window_icon(shell::RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}});
  ASSERT_TRUE(shell_->start());
  auto tray = shell_->tray();
  ASSERT_TRUE(tray && tray->icon);
  EXPECT_EQ(tray->icon->width, 2u);
  EXPECT_EQ(tray->icon->pixels.size(), 8u);
}

}  // namespace
}  // namespace lindevar::testing
