// An image in memory as the icon code passes it around: 8-bit RGBA, rows top to bottom,
// no padding between rows.
#pragma once

#include <cstdint>
#include <vector>

namespace sorvane {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

}  // namespace sorvane
