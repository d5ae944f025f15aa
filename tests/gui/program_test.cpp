// The real program under Xvfb against the stand-in service: its window, close-to-tray, and the
// tray menu driven over the session bus the way a panel would drive it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui_fixture.hpp"
#include "support/child_process.hpp"
#include "support/device_service/device_service.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

std::optional<std::string> property_text(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success ||
      !data)
    return std::nullopt;
  std::string text(reinterpret_cast<char*>(data), items);
  XFree(data);
  return text;
}

std::optional<unsigned long> property_cardinal(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
          Success ||
      !data || items == 0)
    return std::nullopt;
  const unsigned long value = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return value;
}

// The top-level window of `pid` titled `title`.
std::optional<Window> find_window(Display* display, pid_t pid, const std::string& title) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (property_cardinal(display, children[i], wm_pid) != static_cast<unsigned long>(pid)) continue;
    if (property_text(display, children[i], name) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

int map_state(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return -1;
  return attributes.map_state;
}

bool save_screenshot(Display* display, Window window, const std::filesystem::path& file) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display, window, &a)) return false;
  XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      guchar* out = pixels + y * stride + x * 3;
      out[0] = (p >> 16) & 0xff;
      out[1] = (p >> 8) & 0xff;
      out[2] = p & 0xff;
    }
  XDestroyImage(image);
  std::filesystem::create_directories(file.parent_path());
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// The tray menu as a panel sees it: the program's dbusmenu on the session bus.
class TrayMenu {
 public:
  static constexpr const char* kPath = "/org/ayatana/NotificationItem/lindevar/Menu";

  TrayMenu() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~TrayMenu() {
    if (bus_) g_object_unref(bus_);
  }
  bool connected() const { return bus_ != nullptr; }

  // Finds the connection of process `pid` that serves the menu, and reads its items (id, label) in
  // order: another program's menu on the bus is not the one under test.
  bool load(pid_t pid) {
    items_.clear();
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':' || owner_pid(name) != pid) continue;
      GVariant* layout = call(name, kPath, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
      if (!layout) continue;
      owner_ = name;
      read_items(layout);
      g_variant_unref(layout);
      break;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return !owner_.empty();
  }
  const std::vector<std::pair<int, std::string>>& items() const { return items_; }

  bool click(const std::string& label) {
    for (const auto& [id, text] : items_) {
      if (text != label) continue;
      GVariant* reply = call(owner_.c_str(), kPath, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

 private:
  std::optional<pid_t> owner_pid(const char* name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 2000,
                                       nullptr, nullptr);
  }
  void read_items(GVariant* layout) {
    // (u(ia{sv}av)): the root's children are the menu's items.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(item, 0, "i", &id);
      props = g_variant_get_child_value(item, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) items_.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
  }

  GDBusConnection* bus_;
  std::string owner_;
  std::vector<std::pair<int, std::string>> items_;
};

TEST(ProgramTest, WindowCloseToTrayAndTrayExit) {
  LINDEVAR_REQUIRE_DISPLAY();
  DeviceService service;
  ASSERT_TRUE(service.start_result());
  ChildProcess program(LINDEVAR_PROGRAM_PATH, {}, {"LINDEVAR_DEVICE_API_URL=" + service.base_url()});
  ASSERT_GT(program.pid(), 0);

  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display);
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] {
    window = find_window(display.get(), program.pid(), "Lindevar");
    return window && map_state(display.get(), *window) == IsViewable;
  })) << "no visible window titled Lindevar: "
      << program.read_all(ChildProcess::Stream::err, 100ms);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display.get(), *window, &attributes));
  EXPECT_EQ(attributes.width, 1120);
  EXPECT_EQ(attributes.height, 760);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display.get(), *window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 360);
  EXPECT_EQ(hints.min_height, 560);
  EXPECT_FALSE(hints.flags & PMaxSize) << "no maximum size";

  // Time for the page to render, then a picture for a person to look at.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(save_screenshot(display.get(), *window, LINDEVAR_SCREENSHOT_DIR "/lindevar-window.png"));

  TrayMenu tray;
  ASSERT_TRUE(tray.connected());
  ASSERT_TRUE(eventually([&] { return tray.load(program.pid()); }, 10s)) << "no tray menu on the session bus";
  std::vector<std::string> labels;
  for (const auto& item : tray.items()) labels.push_back(item.second);
  EXPECT_EQ(labels, (std::vector<std::string>{"Открыть", "Приостановить / продолжить", "Выйти"}));

  // The close button hides the window; the program lives on.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = *window;
  close.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display.get(), *window, False, NoEventMask, &close);
  XFlush(display.get());
  EXPECT_TRUE(eventually([&] { return map_state(display.get(), *window) == IsUnmapped; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waitpid(program.pid(), nullptr, WNOHANG), 0) << "the program still runs";

  // "Открыть" brings the same window back.
  ASSERT_TRUE(tray.click("Открыть"));
  EXPECT_TRUE(eventually([&] { return map_state(display.get(), *window) == IsViewable; }, 5s));

  ASSERT_TRUE(tray.click("Выйти"));
  EXPECT_EQ(program.wait_exit(10s), 0);
}

}  // namespace
}  // namespace lindevar::testing
