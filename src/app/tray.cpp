/*
 * Builds the tray menu and handles its items, along with the window's close request. Closing only
 * hides the window; the open item shows it again and the exit item ends the program.
 */
#include "app/tray.hpp"

#include <vector>

#include "core/app_state.hpp"
#include "core/main_window.hpp"
#include "core/page_events.hpp"
#include "runtime/spawn.hpp"

namespace lindevar::app {

Result<void> build_tray(const shell::AppHandlePtr& app) {
  std::vector<shell::TrayMenuItem> items{
      {std::string(kTrayOpenItem), "Открыть"},
      {std::string(kTrayToggleItem), "Приостановить / продолжить"},
      {std::string(kTrayExitItem), "Выйти"},
  };
  return app->create_tray(std::move(items), app->default_window_icon(), on_tray_menu_event);
}

void on_tray_menu_event(const shell::AppHandlePtr& app, const std::string& item_id) {
  if (item_id == kTrayToggleItem) {
    // The toggle has to await a lock, so it runs as its own task instead of on the menu's thread.
    runtime::spawn_detached(app->executor(), toggle_watching_from_tray(app));
  } else if (item_id == kTrayOpenItem) {
    if (auto window = app->window(core::kMainWindowLabel)) {
      // Each is tried even when the other fails.
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (item_id == kTrayExitItem) {
    app->exit(0);
  }
}

boost::asio::awaitable<void> toggle_watching_from_tray(shell::AppHandlePtr app) {
  if (auto state = core::app_state(app)) {
    // Held across the read and the write, so two toggles never interleave between them.
    auto runtime = co_await state->clipboard_runtime.lock();
    // The optional may hold an entry whose handle is null, so both are tested. The event below is
    // sent after this scope ends, even if nothing was flipped, and its null payload carries no new
    // state.
    if (*runtime && (*runtime)->handle) (*runtime)->handle->set_watching(!(*runtime)->handle->watching());
  }
  (void)app->emit(core::kClipboardWatchingChanged, nullptr);
}

void hide_on_close(const shell::AppHandlePtr& app, shell::WindowEvent& event) {
  // Other window events pass through untouched.
  if (event.kind != shell::WindowEventKind::close_requested) return;
  *event.prevent_close = true;
  if (auto window = app->window(event.window_label)) (void)window->hide();
}

}  // namespace lindevar::app
