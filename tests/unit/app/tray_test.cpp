#include "app/tray.hpp"
#include "runtime/spawn.hpp"
#include "unit/app/app_fixture.hpp"

namespace lindevar::testing {
namespace {

using Action = shell::HeadlessWindow::Action;

TEST_F(AppTest, CloseButtonHidesTheWindowAndTheProgramLivesOn) {
  ASSERT_TRUE(start());
  auto closed = shell_->request_close("main");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed) << "the close is prevented";
  auto window = shell_->headless_window("main");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(shell_->exit_code());
  EXPECT_EQ(call("state")["status"], "disconnected") << "commands are still answered";

  ASSERT_TRUE(shell_->choose_tray_item("open"));
  EXPECT_TRUE(window->visible()) << "the same window comes back";
  EXPECT_EQ(window->actions(), (std::vector<Action>{Action::hide, Action::show, Action::set_focus}));
}

TEST_F(AppTest, OpenOnAVisibleWindowShowsAndFocusesIt) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(shell_->choose_tray_item("open"));
  auto window = shell_->headless_window("main");
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(window->actions(), (std::vector<Action>{Action::show, Action::set_focus}));
}

TEST_F(AppTest, OpenWithoutTheWindowAndUnknownItemsDoNothing) {
  ASSERT_TRUE(start());
  auto window = shell_->headless_window("main");
  window->mark_closed();  // every action on it now fails; the handler must not care
  ASSERT_TRUE(shell_->choose_tray_item("open"));
  for (const char* id : {"Open", "open ", "", "quit"}) ASSERT_TRUE(shell_->choose_tray_item(id)) << id;
  EXPECT_FALSE(shell_->exit_code());
  EXPECT_TRUE(window->actions().empty());
}

TEST_F(AppTest, ExitEndsWithCodeZeroAndKeepsTheStoredSession) {
  store_session(trusted());
  const auto before = store_->contents();
  ASSERT_TRUE(start());
  ASSERT_TRUE(shell_->request_close("main"));
  ASSERT_TRUE(shell_->choose_tray_item("exit"));
  EXPECT_EQ(shell_->wait_for_exit(std::chrono::seconds(2)), 0);
  EXPECT_EQ(store_->contents(), before);
}

TEST_F(AppTest, ToggleTwiceFlipsWatchingTwiceAndTellsThePageEachTime) {
  store_session(trusted());
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return count_events("clipboard-watching-changed") == 1; }));
  EXPECT_EQ(call("state")["clipboardWatching"], true);

  ASSERT_TRUE(shell_->choose_tray_item("toggle"));
  ASSERT_TRUE(eventually([&] { return count_events("clipboard-watching-changed") == 2; }));
  EXPECT_EQ(call("state")["clipboardWatching"], false);

  ASSERT_TRUE(shell_->choose_tray_item("toggle"));
  ASSERT_TRUE(eventually([&] { return count_events("clipboard-watching-changed") == 3; }));
  EXPECT_EQ(call("state")["clipboardWatching"], true);
  EXPECT_EQ(services_.runtime_starts, 1) << "the toggle never starts a runtime";
}

TEST_F(AppTest, ConcurrentTogglesNeverLoseAFlip) {
  store_session(trusted());
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return count_events("clipboard-watching-changed") == 1; }));
  constexpr int kToggles = 20;
  for (int i = 0; i < kToggles; ++i)
    runtime::spawn_detached(runtime_.executor(), app::toggle_watching_from_tray(shell_));
  ASSERT_TRUE(eventually([&] { return count_events("clipboard-watching-changed") == 1 + kToggles; }));
  EXPECT_EQ(call("state")["clipboardWatching"], true) << "an even number of flips";
}

TEST_F(AppTest, ToggleOnAnUntrustedDeviceOnlyTellsThePage) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(shell_->choose_tray_item("toggle"));
  ASSERT_TRUE(eventually([&] { return count_events("clipboard-watching-changed") == 1; }));
  EXPECT_EQ(services_.runtime_starts, 0);
  EXPECT_EQ(call("state")["status"], "disconnected");
}

}  // namespace
}  // namespace lindevar::testing
