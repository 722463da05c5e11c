// Pixel sizes of the glyph cache. A display scale that is not a number gives the floor of
// 1 through the saturating conversion, so the cache is still filled at a usable size.
#include "ui/glyph_cache_sizes.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"

namespace sorvane {

std::array<uint32_t, 10> glyph_cache_sizes(float display_scale) {
  constexpr std::array<float, 10> design_sizes = {9, 10, 11, 12, 13, 14, 15, 16, 17, 22};
  std::array<uint32_t, 10> sizes{};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const uint32_t px = to_u32(std::ceil(display_scale * design_sizes[i]));
    sizes[i] = std::min<uint32_t>(std::max<uint32_t>(px, 1u), 65535u);
  }
  return sizes;
}

}  // namespace sorvane
