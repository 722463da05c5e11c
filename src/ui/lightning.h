// Lightning bolts as drawn: the deterministic generator of jagged branch polylines the
// charge pass grows bolts with (the bolt record itself lives with the world), and the
// stroke widths and alphas the world view draws them with. Pure geometry: no window is
// needed for any of it.
#pragma once

#include <glm/vec2.hpp>

#include <cstdint>
#include <vector>

namespace sorvane {

inline constexpr float LIGHTNING_LIFE = 0.15f;       // seconds a bolt is shown
inline constexpr size_t LIGHTNING_MAX_BRANCHES = 24;  // polylines per bolt's branch list

// Hash of a 32-bit value to [0, 1] (the float conversion may round up to exactly 1).
float lightning_unit_hash(uint32_t x);
// 2 * unit hash - 1, in [-1, 1].
float lightning_signed_hash(uint32_t x);

// Appends one five-point jagged polyline of the given length from `start` roughly along
// `direction` to `branches` and, unless depth is 1, up to three sub-branches 0.45 times as
// long from its interior joints. Nothing is appended for a length of 0.05 or less or when
// `branches` already holds 24 polylines. The same arguments always give the same result.
void push_lightning_bolt(std::vector<std::vector<glm::vec2>>& branches, glm::vec2 start,
                         glm::vec2 direction, float length, uint32_t depth, uint32_t seed);

// Drawing intensity of a bolt: its remaining share of the full life, clamped to [0, 1].
float lightning_intensity(float life);

// One segment is drawn as a wide faint glow line, then a narrow core line over it; white,
// with these thicknesses (logical pixels) and alphas.
struct LightningStroke {
  float glow_thickness = 0.0f;
  float glow_alpha = 0.0f;
  float core_thickness = 0.0f;
  float core_alpha = 0.0f;
};
LightningStroke lightning_main_stroke(float zoom, float intensity);
// Branches are the main stroke scaled by 0.72 in width and alpha (the thickness floors stay).
LightningStroke lightning_branch_stroke(float zoom, float intensity);

}  // namespace sorvane
