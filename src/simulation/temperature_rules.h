// The temperature rules every stage shares: one contribution moves a temperature by at
// most 5000 degrees, and a stored temperature is always finite and within +-100000.
#pragma once

#include <algorithm>
#include <cmath>

namespace sorvane {

inline constexpr float TEMPERATURE_LIMIT = 100000.0f;

// A finite temperature clamped to +-TEMPERATURE_LIMIT; anything else becomes 20.
inline float sanitize_temperature(float t) {
  if (!std::isfinite(t)) return 20.0f;
  return std::clamp(t, -TEMPERATURE_LIMIT, TEMPERATURE_LIMIT);
}

inline void apply_temperature_change(float& t, float change) {
  if (std::isfinite(change)) {
    t = sanitize_temperature(sanitize_temperature(t) + std::clamp(change, -5000.0f, 5000.0f));
  } else {
    t = sanitize_temperature(t);
  }
}

}  // namespace sorvane
