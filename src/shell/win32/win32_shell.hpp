#pragma once

// The Windows window shell: the window `main` as a plain Win32 window, the notification-area icon
// with its menu, and the main thread's message loop. Everything that touches a window runs on the
// thread that calls run(); other threads post work to it through a hidden owner window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "shell/context.hpp"
#include "shell/shell.hpp"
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

class Win32Shell : public AppHandle, public std::enable_shared_from_this<Win32Shell> {
 public:
  static std::shared_ptr<Win32Shell> create(ApplicationContext context, ShellCallbacks callbacks,
                                            boost::asio::any_io_executor executor);
  ~Win32Shell() override;
  Win32Shell(const Win32Shell&) = delete;
  Win32Shell& operator=(const Win32Shell&) = delete;

  // Creates the window and the owner window, runs setup, then the message loop until exit().
  // Returns the exit code, or why the shell could not start (setup's error among them). Call
  // once, from the thread that is to be the main thread.
  Result<int> run();

  // AppHandle
  Result<void> emit(std::string_view event, Json payload) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  void exit(int code) override;
  void post_to_main(std::function<void()> work) override;
  boost::asio::any_io_executor executor() override;
  std::optional<RgbaImage> default_window_icon() const override;
  platform::win32::Win32Api& win32() override;
  Result<void> create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                           TrayMenuHandler on_menu_event) override;

  struct Impl;

 private:
  Win32Shell(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lindevar::shell
