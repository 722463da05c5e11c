// Resampling an RGBA image to another size with a three-lobe Lanczos filter. Used for the
// window icons, which come from one large picture and are shrunk to 64, 32 and 16 pixels.
#pragma once

#include <cstdint>

#include "app/rgba_image.h"

namespace sorvane {

// The Lanczos-3 kernel: sinc(x) * sinc(x / 3) for |x| < 3, else 0.
double lanczos3(double x);

// Separable resampling, vertical pass first, then horizontal. When shrinking, the kernel
// is widened by the scale factor so every source pixel contributes; weights are
// normalised per output pixel and each channel is rounded and clamped to 0..255.
// An empty source, a source whose pixel buffer does not hold width * height * 4 bytes, or a
// zero target size gives an image with no pixels.
RgbaImage resize_lanczos3(const RgbaImage& source, uint32_t width, uint32_t height);

}  // namespace sorvane
