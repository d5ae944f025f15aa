/*
 * Finds another process's window on an X display by matching window properties, then reports its
 * map state or saves its pixels as a PNG. The search goes through the root's children and reads
 * each one's process id and title through the two property readers. The window it yields is what
 * the map-state and screenshot helpers take. Nothing is kept between calls; the caller owns the
 * display connection.
 */
#pragma once

// The program's windows on an X display, read the way a window manager reads them, and a picture
// of one for a person to look at. Include it last: Xlib's macros (None, Bool, Status) clash with
// other headers.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lindevar::testing {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// The length 1024 counts 32-bit units, so at most 4096 bytes are read. The item count serves as
// the byte count, which holds for 8-bit properties such as UTF-8 text. A missing property leaves
// the data null and gives nullopt.
inline std::optional<std::string> property_text(Display* display, Window window, Atom property) {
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

inline std::optional<unsigned long> property_cardinal(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
          Success ||
      !data || items == 0)
    return std::nullopt;
  // Xlib hands back 32-bit items as an array of long, even where long is 64 bits wide, hence this
  // cast.
  const unsigned long value = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return value;
}

// The top-level window of `pid` titled `title`.
inline std::optional<Window> find_window(Display* display, pid_t pid, const std::string& title) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    // An empty optional differs from every value, so windows without a process id are skipped too.
    if (property_cardinal(display, children[i], wm_pid) != static_cast<unsigned long>(pid)) continue;
    if (property_text(display, children[i], name) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// Gives IsUnmapped, IsUnviewable or IsViewable, or -1 when the attributes can't be read.
inline int map_state(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return -1;
  return attributes.map_state;
}

inline bool save_screenshot(Display* display, Window window, const std::filesystem::path& file) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display, window, &a)) return false;
  XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      // Takes pixels as 0xRRGGBB: 0x336699 becomes the bytes 0x33, 0x66, 0x99.
      const unsigned long p = XGetPixel(image, x, y);
      // Rows may be padded, so the offset uses the stride, not width * 3.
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

}  // namespace lindevar::testing
