// The window icons: the one embedded PNG picture decoded to RGBA and resampled to the
// three sizes of `WindowIcons`. Done once in `main` before the window opens.
#pragma once

#include <cstdint>
#include <span>

#include "app/rgba_image.h"
#include "app/window_config.h"
#include "base/result.h"

namespace sorvane {

// Decodes a PNG (any colour type or depth) held in memory to 8-bit RGBA. The error text
// is the decoder's own; images that would need more than 512 MiB of pixels are refused.
Result<RgbaImage> decode_png_rgba(std::span<const unsigned char> png);

// Copies an icon's pixels into its fixed-size field. Stops the program with
// "<side>x<side> application icon has an invalid size: [bytes...]" when the image does not
// hold exactly side * side * 4 bytes (a guard: a correct resizer never trips it).
void copy_icon_pixels(const RgbaImage& image, uint32_t side, std::span<uint8_t> out);

// The three icons from a PNG in memory. Stops the program with
// "failed to decode embedded application icon: <decoder error>" when the PNG is unusable.
WindowIcons make_window_icons(std::span<const unsigned char> png);

}  // namespace sorvane
