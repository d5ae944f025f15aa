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
#include "shell/shell_core.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// A hook for tests that watch the page from inside: `script` runs in the page before its own
// scripts, and whatever it posts to window.webkit.messageHandlers.lindevarProbe reaches
// `on_message` on the main thread. Never set by the program.
struct PageProbe {
  std::string script;
  std::function<void(const std::string& message)> on_message;
};

class GtkShell : public CoreShell, public std::enable_shared_from_this<GtkShell> {
 public:
  static std::shared_ptr<GtkShell> create(ApplicationContext context, ShellCallbacks callbacks,
                                          boost::asio::any_io_executor executor,
                                          std::optional<PageProbe> probe = std::nullopt);

  // run() opens the display, creates the window and its page, runs setup, then the event loop.

  // Runs `script` in the page, for tests that carry a probe; does nothing without one.
  void probe_page(std::string script);

  // The URL the page is served under.
  static std::string page_url(std::string_view page);

  // AppHandle: the page and the tray; the rest is the core's.
  Result<void> emit(std::string_view event, Json payload) override;
  Result<void> create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                           TrayMenuHandler on_menu_event) override;

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl);
  const std::shared_ptr<Impl> impl_;
};

}  // namespace lindevar::shell
