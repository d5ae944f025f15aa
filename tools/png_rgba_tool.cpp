// Build-time step between rsvg-convert and the shipped PNGs. Cairo writes an opaque render without
// an alpha channel, but icon containers want RGBA, so this adds one. It also fails the build when
// a render is not the expected size or lets anything show through.
//
//   lindevar_icon_png_rgba <render.png> <out.png> <size>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* what, const char* detail) {
  std::fprintf(stderr, "lindevar_icon_png_rgba: %s%s\n", what, detail);
  return 1;
}

int convert(const char* in_path, const char* out_path, int size) {
  GError* error = nullptr;
  GdkPixbuf* render = gdk_pixbuf_new_from_file(in_path, &error);
  if (render == nullptr) {
    const int code = fail("cannot read the render: ", error != nullptr ? error->message : in_path);
    g_clear_error(&error);
    return code;
  }
  const bool right_shape = gdk_pixbuf_get_width(render) == size && gdk_pixbuf_get_height(render) == size &&
                           gdk_pixbuf_get_bits_per_sample(render) == 8;
  GdkPixbuf* rgba = right_shape ? gdk_pixbuf_add_alpha(render, FALSE, 0, 0, 0) : nullptr;
  g_object_unref(render);
  if (!right_shape) return fail("the render is not 8-bit at the requested size: ", in_path);
  if (rgba == nullptr) return fail("out of memory converting ", in_path);

  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (pixels[y * stride + x * 4 + 3] != 255) {
        g_object_unref(rgba);
        return fail("the render has see-through pixels (the field must cover the whole image): ", in_path);
      }
    }
  }
  const bool saved = gdk_pixbuf_save(rgba, out_path, "png", &error, nullptr);
  g_object_unref(rgba);
  if (!saved) {
    const int code = fail("cannot write: ", error != nullptr ? error->message : out_path);
    g_clear_error(&error);
    return code;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int size = 0;
  if (argc != 4 || std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), size).ec != std::errc{} || size <= 0) {
    std::fprintf(stderr, "usage: lindevar_icon_png_rgba <render.png> <out.png> <size>\n");
    return 2;
  }
  return convert(argv[1], argv[2], size);
}
