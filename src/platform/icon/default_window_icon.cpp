#include "platform/icon/default_window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace lindevar::platform {
namespace {

// Far beyond any icon a desktop asks for; it keeps a bogus report from allocating gigabytes.
constexpr unsigned kMaxDimension = 4096;

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;

PixbufPtr pixbuf_from_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return nullptr;
  GError* error = nullptr;
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) {
    g_clear_error(&error);
    return nullptr;
  }
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error)) {
    g_clear_error(&error);
    // The loader must be closed all the same; its verdict no longer matters.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return nullptr;
  }
  // A truncated image is only noticed here: the pixbuf exists but is partly blank.
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) {
    g_clear_error(&error);
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return nullptr;
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

std::optional<RgbaImage> to_rgba(const GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      channels != (has_alpha ? 4 : 3) || width <= 0 || height <= 0) {
    return std::nullopt;
  }
  // Rows may be padded past width * channels, and the last row need not be padded at all.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* source = gdk_pixbuf_read_pixels(pixbuf);
  RgbaImage image{static_cast<unsigned>(width), static_cast<unsigned>(height), {}};
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  std::uint8_t* out = image.pixels.data();
  for (int y = 0; y < height; ++y) {
    const guint8* in = source + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = has_alpha ? in[3] : 255;
    }
  }
  return image;
}

}  // namespace

const IconImage* best_fit_icon(std::span<const IconImage> icons, unsigned width, unsigned height) {
  const unsigned needed = std::max(width, height);
  const IconImage* smallest_enough = nullptr;
  const IconImage* largest = nullptr;
  for (const IconImage& icon : icons) {
    if (icon.size >= needed && (smallest_enough == nullptr || icon.size < smallest_enough->size)) {
      smallest_enough = &icon;
    }
    if (largest == nullptr || icon.size > largest->size) largest = &icon;
  }
  return smallest_enough != nullptr ? smallest_enough : largest;
}

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  try {
    PixbufPtr pixbuf = pixbuf_from_png(png);
    if (!pixbuf) return std::nullopt;
    return to_rgba(pixbuf.get());
  } catch (...) {  // std::bad_alloc
    return std::nullopt;
  }
}

std::optional<RgbaImage> load_default_window_icon(int reported_width, int reported_height) {
  try {
    const unsigned width = icon_dimension_or_default(reported_width);
    const unsigned height = icon_dimension_or_default(reported_height);
    if (width > kMaxDimension || height > kMaxDimension) return std::nullopt;
    const IconImage* source = best_fit_icon(embedded_app_icons(), width, height);
    if (source == nullptr) return std::nullopt;
    PixbufPtr pixbuf = pixbuf_from_png(source->png);
    if (!pixbuf) return std::nullopt;
    // An exact rendering is used as drawn; anything else is resampled from the best fit.
    if (gdk_pixbuf_get_width(pixbuf.get()) != static_cast<int>(width) ||
        gdk_pixbuf_get_height(pixbuf.get()) != static_cast<int>(height)) {
      pixbuf.reset(gdk_pixbuf_scale_simple(pixbuf.get(), static_cast<int>(width), static_cast<int>(height),
                                           GDK_INTERP_BILINEAR));
      if (!pixbuf) return std::nullopt;
    }
    return to_rgba(pixbuf.get());
  } catch (...) {  // std::bad_alloc
    return std::nullopt;
  }
}

}  // namespace lindevar::platform
