#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::app {

inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTrayToggleItem = "toggle";
inline constexpr std::string_view kTrayExitItem = "exit";

// Puts the program into the notification area: show the window, pause or resume watching, exit.
Result<void> build_tray(const shell::AppHandlePtr& app);

// The tray menu's handler; main thread, never waits.
void on_tray_menu_event(const shell::AppHandlePtr& app, const std::string& item_id);

// Flips the running clipboard runtime's watching flag (if a runtime runs) and tells the page.
boost::asio::awaitable<void> toggle_watching_from_tray(shell::AppHandlePtr app);

// The window's close button hides the window: the program lives on in the tray.
void hide_on_close(const shell::AppHandlePtr& app, shell::WindowEvent& event);

}  // namespace lindevar::app
