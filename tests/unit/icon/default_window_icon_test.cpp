/*
 * Tests how a window icon is produced on top of gdk-pixbuf: PNG bytes are decoded to RGBA, one of
 * the embedded renderings is chosen by size, and the loader returns an image in the reported
 * dimensions. Embedded and loaded icons go through the same pixel check, expect_app_icon, so both
 * are held to one standard. The decoder is tested apart from the real icons, on PNGs that make_png
 * encodes from a pixel function, which makes the expected bytes known exactly.
 */
#include "platform/icon/default_window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace lindevar::platform {
namespace {

struct Rgb {
  int r, g, b;
};
// In decimal this is 23, 107, 69, the form in which describe prints a pixel on failure.
constexpr Rgb kField{0x17, 0x6B, 0x45};

// Pixels are four bytes each, row after row without padding, so in an image 16 wide pixel (2,1)
// starts at byte (1 * 16 + 2) * 4 = 72. The coordinates are not checked and must lie inside the
// image.
std::string describe(const RgbaImage& image, unsigned x, unsigned y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") = " + std::to_string(p[0]) + "," +
         std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

// Each colour channel is compared by itself and the tolerance is inclusive: with kField and 2, red
// passes from 21 to 25. Alpha is ignored; callers that care test it separately.
bool near(const RgbaImage& image, unsigned x, unsigned y, Rgb want, int tolerance) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return std::abs(p[0] - want.r) <= tolerance && std::abs(p[1] - want.g) <= tolerance &&
         std::abs(p[2] - want.b) <= tolerance;
}

// Checks what every icon, however produced, must be: the stated size, opaque throughout, the
// field in all four corners and the white board somewhere in the middle half.
void expect_app_icon(const RgbaImage& image, unsigned width, unsigned height) {
  // The size checks come first because the loops below index the pixels by width and height. A
  // failing ASSERT leaves just this function; the calling test carries on.
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  ASSERT_EQ(image.pixels.size(), std::size_t{width} * height * 4);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      ASSERT_EQ(image.pixels[(std::size_t{y} * width + x) * 4 + 3], 255) << describe(image, x, y);
    }
  }
  for (auto [x, y] : {std::pair{0u, 0u}, {width - 1, 0u}, {0u, height - 1}, {width - 1, height - 1}}) {
    EXPECT_TRUE(near(image, x, y, kField, 2)) << describe(image, x, y);
  }
  bool white = false;
  // For a height of 16 the rows are 4 to 11. A single near-white pixel is enough, and finding it
  // ends both loops. A side of 1 gives an empty range, so such an image would fail here.
  for (unsigned y = height / 4; y < height * 3 / 4 && !white; ++y) {
    for (unsigned x = width / 4; x < width * 3 / 4 && !white; ++x) {
      white = near(image, x, y, {255, 255, 255}, 3);
    }
  }
  EXPECT_TRUE(white) << "no white in the middle half";
}

// Zero and negative reports fall back to 32 and positive ones pass through unchanged, with 1 as
// the smallest kept. INT_MIN is included because its negation does not fit in an int.
TEST(IconDimension, NonPositiveReportsCountAs32) {
  const struct {
    int reported;
    unsigned want;
  } cases[] = {{0, 32}, {-1, 32}, {INT_MIN, 32}, {1, 1}, {16, 16}, {32, 32}, {48, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(icon_dimension_or_default(c.reported), c.want);
  }
}

TEST(EmbeddedAppIcons, SixOpaqueRgbaRenderingsSmallestFirst) {
  const std::span<const IconImage> icons = embedded_app_icons();
  std::vector<unsigned> sizes;
  for (const IconImage& icon : icons) sizes.push_back(icon.size);
  // An ASSERT, since the order and the count are part of what is promised; the loop then judges
  // each rendering against its own stated size.
  ASSERT_EQ(sizes, (std::vector<unsigned>{16, 32, 48, 64, 128, 256}));

  for (const IconImage& icon : icons) {
    SCOPED_TRACE(icon.size);
    // Icon containers need 8-bit RGBA: IHDR's bit depth and colour type sit at bytes 24 and 25.
    ASSERT_GT(icon.png.size(), 26u);
    EXPECT_EQ(icon.png[24], 8);
    // In PNG, colour type 6 is truecolour with an alpha channel.
    EXPECT_EQ(icon.png[25], 6) << "colour type";
    const std::optional<RgbaImage> image = decode_png(icon.png);
    ASSERT_TRUE(image.has_value());
    expect_app_icon(*image, icon.size, icon.size);
  }
}

// The larger side decides: both 24x40 and 40x24 need 40 and get 48, while 64x8 is still an exact
// 64. Beyond the largest rendering, as with 257x1, the answer is 256 and not null.
TEST(BestFitIcon, SmallestAtLeastTheLargerSideElseTheLargest) {
  const struct {
    unsigned width, height, want;
  } cases[] = {
      {1, 1, 16},  {16, 16, 16},  {17, 17, 32},    {24, 40, 48},  {40, 24, 48},
      {64, 8, 64}, {65, 65, 128}, {256, 256, 256}, {257, 1, 256}, {1000, 1000, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const IconImage* fit = best_fit_icon(embedded_app_icons(), c.width, c.height);
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(fit->size, c.want);
  }

  // The order of the renderings does not matter.
  const std::vector<IconImage> shuffled{{64, {}}, {16, {}}, {256, {}}, {32, {}}};
  // Taking the first entry that is large enough would give 64 here. The entries carry no PNG
  // bytes, so the choice has to rest on the size field.
  EXPECT_EQ(best_fit_icon(shuffled, 20, 20)->size, 32u);
  EXPECT_EQ(best_fit_icon(shuffled, 300, 300)->size, 256u);
  // Null is the answer for an empty list, so a caller has to check before using the result.
  EXPECT_EQ(best_fit_icon({}, 32, 32), nullptr);
}

// Each side gets its default separately: -3x48 becomes 32x48. Sizes without a rendering of their
// own, such as 20x20, or 300x280 above the largest, must still come out exactly as asked. The
// opaque field-coloured corners are required of the oblong 24x40 too, which rules out transparent
// bars beside the picture.
TEST(LoadDefaultWindowIcon, ProducesTheRequestedSize) {
  const struct {
    int reported_width, reported_height;
    unsigned width, height;
  } cases[] = {
      {32, 32, 32, 32}, {0, 0, 32, 32},   {-3, 48, 32, 48},     {24, 40, 24, 40},
      {16, 16, 16, 16}, {20, 20, 20, 20}, {256, 256, 256, 256}, {300, 280, 300, 280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reported_width) + "x" + std::to_string(c.reported_height));
    const std::optional<RgbaImage> icon = load_default_window_icon(c.reported_width, c.reported_height);
    ASSERT_TRUE(icon.has_value());
    expect_app_icon(*icon, c.width, c.height);
  }
}

// Decoding the same PNG directly gives the reference, and all bytes must match, so even slight
// smoothing from a needless resize would fail.
TEST(LoadDefaultWindowIcon, UsesAnEmbeddedRenderingOfTheExactSizeUnscaled) {
  for (const IconImage& embedded : embedded_app_icons()) {
    SCOPED_TRACE(embedded.size);
    const std::optional<RgbaImage> loaded = load_default_window_icon(embedded.size, embedded.size);
    const std::optional<RgbaImage> drawn = decode_png(embedded.png);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(drawn.has_value());
    EXPECT_TRUE(loaded->pixels == drawn->pixels);
  }
}

// One oversized side is enough for a refusal, whichever it is; the other side is an ordinary 32 in
// both calls.
TEST(LoadDefaultWindowIcon, RefusesAbsurdSizes) {
  EXPECT_FALSE(load_default_window_icon(4097, 32).has_value());
  EXPECT_FALSE(load_default_window_icon(32, INT_MAX).has_value());
}

// PNG bytes of a pixbuf filled by `pixel(x, y)`, written by gdk-pixbuf itself.
template <typename Pixel>
std::vector<std::uint8_t> make_png(int width, int height, bool alpha, Pixel pixel) {
  // gdk_pixbuf_new does not clear its memory, so the loops below have to write all pixels.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int channels = alpha ? 4 : 3;
  guint8* data = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> value = pixel(x, y);
      // Rows are found by the rowstride, which can exceed width * channels. For three RGB pixels a
      // row, pixel (2,1) starts at 12 + 6 = 18, not 15. Without alpha the fourth value is dropped.
      std::copy_n(value.begin(), channels, data + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels);
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first nullptr declines error details; the second ends the list of save options.
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::vector<std::uint8_t> png;
  // The bytes are copied out before g_free releases the buffer. A failed save yields an empty
  // vector.
  if (saved) png.assign(buffer, buffer + size);
  g_free(buffer);
  return png;
}

// Pixel (2,3) gives 12, 103, 35, 205. Since the channels depend on the position in different ways,
// swapped channels, rows or columns show up as wrong values.
std::array<std::uint8_t, 4> distinct(int x, int y) {
  return {static_cast<std::uint8_t>(10 + x), static_cast<std::uint8_t>(100 + y), static_cast<std::uint8_t>(x * 16 + y),
          static_cast<std::uint8_t>(200 + x + y)};
}

TEST(DecodePng, RgbWithPaddedRowsBecomesOpaqueRgba) {
  // Three RGB pixels make 9 bytes a row, which gdk-pixbuf pads to 12.
  const std::vector<std::uint8_t> png = make_png(3, 4, false, distinct);
  ASSERT_FALSE(png.empty());
  const std::optional<RgbaImage> image = decode_png(png);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, 3u);
  ASSERT_EQ(image->height, 4u);
  ASSERT_EQ(image->pixels.size(), 3u * 4 * 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(describe(*image, x, y));
      const std::array<std::uint8_t, 4> want = distinct(x, y);
      // The decoded rows are tightly packed, 3 * 4 = 12 bytes each, with the padding of the source
      // gone and an alpha byte added per pixel.
      const std::uint8_t* got = &image->pixels[(y * 3 + x) * 4];
      EXPECT_EQ(got[0], want[0]);
      EXPECT_EQ(got[1], want[1]);
      EXPECT_EQ(got[2], want[2]);
      EXPECT_EQ(got[3], 255);
    }
  }
}

TEST(DecodePng, KeepsAlpha) {
  // The alphas in memory order are 0, 100 for the first row and 50, 150 for the second, at bytes
  // 3, 7, 11 and 15.
  const std::vector<std::uint8_t> png = make_png(2, 2, true, [](int x, int y) {
    return std::array<std::uint8_t, 4>{255, 0, 0, static_cast<std::uint8_t>(x * 100 + y * 50)};
  });
  const std::optional<RgbaImage> image = decode_png(png);
  ASSERT_TRUE(image.has_value());
  // Fully transparent pixels may lose their colour; the alpha must survive.
  EXPECT_EQ(image->pixels[3], 0);
  EXPECT_EQ(image->pixels[7], 100);
  EXPECT_EQ(image->pixels[11], 50);
  EXPECT_EQ(image->pixels[15], 150);
  // Byte 12 is the red of pixel (1,1), which is partly opaque and so must keep its colour.
  EXPECT_EQ(image->pixels[12], 255);
}

TEST(DecodePng, RejectsWhatIsNotAWholePng) {
  const std::vector<std::uint8_t> png = make_png(8, 8, true, distinct);
  // With more than 40 bytes, half the file is at least 20, so the truncated case reaches beyond
  // the 8-byte signature.
  ASSERT_GT(png.size(), 40u);
  const std::string garbage = "definitely not an image";
  const struct {
    const char* name;
    // The spans only view png and garbage, which must therefore outlive the table.
    std::span<const std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()}},
      {"signature only", std::span(png).first(8)},
      {"truncated", std::span(png).first(png.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_png(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace lindevar::platform
