#pragma once

#include <cstdint>
#include <vector>

namespace lindevar::platform {

// An image of 8-bit RGBA pixels, rows from the top, alpha kept.
struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The size an icon is loaded at: the reported system dimension, 32 when that is 0 or less.
constexpr unsigned icon_dimension_or_default(int reported) {
  return reported <= 0 ? 32u : static_cast<unsigned>(reported);
}

}  // namespace lindevar::platform
