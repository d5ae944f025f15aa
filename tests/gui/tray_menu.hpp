#pragma once

// The program's tray menu as a panel sees it: its dbusmenu on the session bus, found by the
// program's process id and driven the way a panel drives it.

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lindevar::testing {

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

}  // namespace lindevar::testing
