#pragma once

// The GTK backend's side of the shell core, shared by its window, page and tray sources. Main
// thread only unless a member says otherwise.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell_core.hpp"

namespace lindevar::shell {

struct GtkShell::Impl final : ShellCore {
  Impl(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor,
       std::optional<PageProbe> probe)
      : ShellCore(std::move(context), std::move(callbacks), std::move(executor)), probe(std::move(probe)) {}

  const std::optional<PageProbe> probe;

  GtkWidget* window = nullptr;
  std::atomic<bool> window_shown{false};  // any thread
  Result<std::uintptr_t> owner_handle = fail("no handle");

  // The page (gtk_page.cpp).
  WebKitWebView* view = nullptr;
  std::unique_ptr<PageBridge> bridge;
  // The web view of the embedded page and its bridge; then `page` (a path inside it) loaded.
  WebKitWebView* create_page();
  void load_page(const std::string& page);
  void deliver(const Json& message);
  void on_page_message(const std::string& text);
  void evaluate(const std::string& script);

  // The tray (gtk_tray.cpp).
  AppIndicator* indicator = nullptr;
  TrayMenuHandler tray_handler;
  std::filesystem::path tray_icon_dir;
  Result<void> create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                           TrayMenuHandler on_menu_event);
  void hide_tray();
  void destroy_tray();

  // ShellCore
  Result<void> open() override;
  Result<void> create_windows() override;
  void destroy_windows() override;
  void run_loop() override;
  void stop_loop() override;
  void hide_all() override;
  bool wake() override;
  bool has_window() const override { return window != nullptr; }
  Result<void> apply(WindowAction action) override;
  bool window_visible() const override { return window_shown.load(); }
  Result<std::uintptr_t> window_native_handle() override { return owner_handle; }
};

// A pixbuf of `image` (the caller unrefs it), or nullptr when the image is malformed.
GdkPixbuf* pixbuf_from(const RgbaImage& image);

}  // namespace lindevar::shell
