// The window `main`: a GTK top-level window holding the page's view.

#include <cstring>

#include "platform/win32/win32_api.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/owner_window.hpp"

namespace lindevar::shell {

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height));
  if (!pixbuf) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  for (unsigned y = 0; y < image.height; ++y)
    std::memcpy(rows + std::size_t(y) * stride, image.pixels.data() + std::size_t(y) * image.width * 4,
                std::size_t(image.width) * 4);
  return pixbuf;
}

Result<void> GtkShell::Impl::create_windows() {
  const WindowSettings& settings = main_settings();

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_position(GTK_WINDOW(window), settings.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (settings.min_width || settings.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_width.value_or(0));
    hints.min_height = static_cast<int>(settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (context().default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_from(*context().default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }
  // The program's clipboard is the Win32 emulation here: a stand-in window of it owns this
  // window's clipboard writes.
  owner_handle = create_owner_window(platform::win32::system_api());

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     bool prevent = false;
                     static_cast<Impl*>(data)->window_event(WindowEventKind::close_requested, &prevent);
                     return prevent;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window = nullptr;
                     impl->view = nullptr;
                     impl->window_shown.store(false);
                     impl->window_event(WindowEventKind::destroyed, nullptr);
                     // The program's only window is gone: nothing is left to show.
                     if (impl->loop_running()) impl->quit();
                   }),
                   this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->window_event(WindowEventKind::focused, nullptr);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->window_event(WindowEventKind::unfocused, nullptr);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window_shown.store(true);
                   }),
                   this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window_shown.store(false);
                   }),
                   this);

  WebKitWebView* page = create_page();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page));
  load_page(settings.page);
  gtk_widget_show(GTK_WIDGET(page));
  if (settings.visible) {
    gtk_widget_show(window);
    if (settings.focused) gtk_window_present(GTK_WINDOW(window));
  }
  return {};
}

Result<void> GtkShell::Impl::apply(WindowAction action) {
  switch (action) {
    case WindowAction::show:
      gtk_widget_show(window);
      break;
    case WindowAction::hide:
      gtk_widget_hide(window);
      break;
    case WindowAction::focus:
      gtk_window_present(GTK_WINDOW(window));
      break;
  }
  return {};
}

void GtkShell::Impl::hide_all() {
  if (window) gtk_widget_hide(window);
  hide_tray();
}

void GtkShell::Impl::destroy_windows() {
  destroy_tray();
  if (window) {
    GtkWidget* doomed = std::exchange(window, nullptr);
    view = nullptr;
    gtk_widget_destroy(doomed);
  }
}

}  // namespace lindevar::shell
