// The pixel sizes at which the interface's text is drawn, for a given display scale: the
// start-up renders the default font's first 256 characters at each of them once, so no
// glyph is rasterised in the middle of a frame. Pure arithmetic; no window types.
#pragma once

#include <array>
#include <cstdint>

namespace sorvane {

// Character codes 0 to 255 are cached.
inline constexpr uint32_t GLYPH_CACHE_CODES = 256;

// min(max(ceil(d x k), 1), 65535) for k = 9, 10, ..., 17 and then k = 22.
std::array<uint32_t, 10> glyph_cache_sizes(float display_scale);

}  // namespace sorvane
