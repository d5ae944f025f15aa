#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/icon/embedded_app_icons.hpp"
#include "platform/icon/rgba_image.hpp"

namespace lindevar::platform {

// The rendering to scale from for a width × height icon: the smallest at least as large as the
// larger side, else the largest. `icons` is ordered smallest first; nullptr only when it is empty.
const IconImage* best_fit_icon(std::span<const IconImage> icons, unsigned width, unsigned height);

// PNG bytes decoded to RGBA rows, top-down; an image without alpha becomes opaque.
// nullopt when the bytes are not a PNG that decodes.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// The application icon at the requested size (each dimension through icon_dimension_or_default):
// the embedded rendering of that size when there is one, otherwise the best fit scaled to
// width × height with bilinear filtering. nullopt when it cannot be produced, including a side
// over 4096 px. Never throws.
std::optional<RgbaImage> load_default_window_icon(int reported_width, int reported_height);

}  // namespace lindevar::platform
