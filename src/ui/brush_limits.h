// The brush's radius range in world units: Shift and the wheel move it within these
// limits, and a loaded scenario's brush is clamped to them.
#pragma once

namespace sorvane {

// The 32-bit float nearest to 0.66.
inline constexpr float MIN_BRUSH_RADIUS = 0.66f;
inline constexpr float MAX_BRUSH_RADIUS = 240.0f;

}  // namespace sorvane
