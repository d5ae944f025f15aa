#pragma once

// The Linux window shell: a GTK 3 window holding a WebKitGTK view of the embedded page, the
// command bridge between that page and the program, and an AppIndicator tray. Everything that
// touches GTK runs on the thread that calls run().

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// A hook for tests that watch the page from inside: `script` runs in the page before its own
// scripts, and whatever it posts to window.webkit.messageHandlers.lindevarProbe reaches
// `on_message` on the main thread. Never set by the program.
struct PageProbe {
  std::string script;
  std::function<void(const std::string& message)> on_message;
};

class GtkShell : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  static std::shared_ptr<GtkShell> create(ApplicationContext context, ShellCallbacks callbacks,
                                          boost::asio::any_io_executor executor,
                                          std::optional<PageProbe> probe = std::nullopt);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Opens the display, creates the window and its page, runs setup, then the event loop until
  // exit(). Returns the exit code, or the reason the shell could not start (setup's error among
  // them). Call once, from the thread that is to be the main thread.
  Result<int> run();

  // Runs `script` in the page, for tests that carry a probe; does nothing without one.
  void probe_page(std::string script);

  // The URL the page is served under.
  static std::string page_url(std::string_view page);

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
  GtkShell(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor,
           std::optional<PageProbe> probe);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lindevar::shell
