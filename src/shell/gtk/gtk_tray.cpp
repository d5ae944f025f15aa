// The tray: an AppIndicator icon with the program's menu.

#include <string>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace lindevar::shell {

namespace {

constexpr const char* kTrayItemId = "lindevar-tray-item";

}  // namespace

Result<void> GtkShell::create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                                   TrayMenuHandler on_menu_event) {
  return impl_->create_tray(std::move(items), std::move(icon), std::move(on_menu_event));
}

Result<void> GtkShell::Impl::create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                                         TrayMenuHandler on_menu_event) {
  if (!on_main_thread()) return fail("the tray can only be made on the main thread");
  if (indicator) return fail("the tray icon already exists");

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), kTrayItemId, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       auto shell = impl->handle();
                       const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kTrayItemId));
                       if (!shell || !id) return;
                       deliver_tray_choice(impl->tray_handler, shell, id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  // The indicator takes icons by name from a folder: the image goes into a private one.
  std::string icon_name;
  std::filesystem::path icon_dir;
  if (icon) {
    if (GdkPixbuf* pixbuf = pixbuf_from(*icon)) {
      gchar* dir = g_dir_make_tmp("lindevar-tray-XXXXXX", nullptr);
      if (dir) {
        icon_dir = dir;
        g_free(dir);
        const auto file = icon_dir / "lindevar-tray.png";
        if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) icon_name = "lindevar-tray";
      }
      g_object_unref(pixbuf);
    }
  }
  AppIndicator* made = app_indicator_new("lindevar", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!made) {
    gtk_widget_destroy(menu);
    std::error_code ignored;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ignored);
    return fail("the tray icon could not be created");
  }
  if (!icon_name.empty()) {
    app_indicator_set_icon_theme_path(made, icon_dir.c_str());
    app_indicator_set_icon_full(made, icon_name.c_str(), "");
  }
  app_indicator_set_menu(made, GTK_MENU(menu));
  app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
  indicator = made;
  tray_icon_dir = std::move(icon_dir);
  tray_handler = std::move(on_menu_event);
  return {};
}

void GtkShell::Impl::hide_tray() {
  if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
}

void GtkShell::Impl::destroy_tray() {
  if (indicator) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator = nullptr;
  }
  if (!tray_icon_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tray_icon_dir, ignored);
    tray_icon_dir.clear();
  }
}

}  // namespace lindevar::shell
