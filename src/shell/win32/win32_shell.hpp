#pragma once

// The Windows window shell: the page served on 127.0.0.1 by the page host and opened in the
// user's browser, the notification-area icon with its menu, and the main thread's message loop.
// The window `main` is a Win32 window that is never shown: it owns the program's clipboard writes,
// and showing it opens the page in a new tab instead. Everything that touches a window runs on the
// thread that calls run(); other threads post work to it through a hidden owner window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "shell/shell_core.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// Window classes other processes (and tests) find the shell's windows by.
inline constexpr std::u16string_view kMainWindowClass = u"Lindevar.Window.v1";
// Hidden top-level window that owns the tray icon, receives its menu's WM_COMMAND and runs posted work.
inline constexpr std::u16string_view kTrayOwnerClass = u"Lindevar.TrayOwner.v1";
// The tray menu's item N (0-based, in menu order) sends WM_COMMAND with this id + N.
inline constexpr unsigned kFirstTrayCommand = 0x100;
inline constexpr unsigned kTrayIconId = 1;

// The icon group `resource` of `module` (0: the program itself) at the system icon size, as RGBA
// with alpha kept; nullopt when the group is missing or cannot be read.
std::optional<RgbaImage> load_resource_icon(std::uintptr_t module, unsigned resource);
using platform::icon_dimension_or_default;

// Asks the system to open `url` in the user's default browser.
using UrlOpener = std::function<Result<void>(const std::string& url)>;
// The system's way: ShellExecuteW.
Result<void> open_in_default_browser(const std::string& url);

class Win32Shell : public CoreShell, public std::enable_shared_from_this<Win32Shell> {
 public:
  static std::shared_ptr<Win32Shell> create(ApplicationContext context, ShellCallbacks callbacks,
                                            boost::asio::any_io_executor executor,
                                            UrlOpener open_url = open_in_default_browser);

  // run() starts the page host, creates the windows, runs setup, opens the page when the window's
  // settings say visible, then runs the message loop; the host stops when the loop has ended.
  // The window's show() opens the page in a new tab with a fresh launch URL; hide() and
  // set_focus() do nothing, the browser's tabs being the user's.

  // AppHandle: the page and the tray; the rest is the core's.
  Result<void> emit(std::string_view event, Json payload) override;
  Result<void> create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                           TrayMenuHandler on_menu_event) override;

  struct Impl;

 private:
  explicit Win32Shell(std::shared_ptr<Impl> impl);
  const std::shared_ptr<Impl> impl_;
};

}  // namespace lindevar::shell
