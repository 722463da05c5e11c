// The extent of the world and the rules at its edge.
//
// The frame loop builds a `WorldBounds` from the canvas presets and hands it by value to
// every pass that sees the edge: clamps, minimum-image differences across a wraparound
// border, the bond-capture cell of a wrapped position and the image offsets of the
// discharge search. Everything here is a pure function of the bounds.
#pragma once

#include <cstdint>

#include "simulation/vec2.h"

namespace sorvane {

enum class BorderMode : uint8_t { wall = 0, wraparound = 1, void_border = 2 };

struct WorldBounds {
  float half_width = 32.0f;
  float half_height = 18.0f;
  BorderMode border_mode = BorderMode::wall;
  bool infinite = false;
  bool circular = false;
};

// Every border rule assumes this particle radius at the edge.
inline constexpr float WALL_MARGIN = 0.44f;
// The smallest positive period: keeps a degenerate canvas from dividing by zero.
inline constexpr float MIN_PERIOD = 1.1920929e-7f;

// Resolution index 0..8 picks the half height, aspect index 0..8 the shape (8 is the disc).
// Out-of-range indices are a caller's bug and stop the program.
WorldBounds from_presets(uint8_t resolution, uint8_t aspect);

// Whether the walls hold a particle at `centre` where it is. In a closed box the wall
// colliders keep every solid and liquid at its own radius, which is less than the margin
// for many kinds: clamping such a particle to the margin would lift sand and water off the
// floor and stop them. So a non-gas particle whose centre is finite and inside the box is
// left to the walls; a gas particle, a disc or open canvas, and a centre the walls lost
// (outside the box, or not finite) get the margin.
inline bool walls_hold(const WorldBounds& b, Vec2 centre, bool gas) {
  return b.border_mode == BorderMode::wall && !b.infinite && !b.circular && !gas &&
         centre.x < b.half_width && centre.x > -b.half_width && centre.y < b.half_height &&
         centre.y > -b.half_height;
}

// True when differences and cells fold across the edge.
inline bool wraps(const WorldBounds& b) {
  return b.border_mode == BorderMode::wraparound && !b.infinite;
}
float wrap_period_x(const WorldBounds& b);
float wrap_period_y(const WorldBounds& b);

// Folds one coordinate difference into the nearest image of period p.
inline float fold_delta(float d, float p) {
  if (d > p * 0.5f) return d - p;
  if (d < -p * 0.5f) return d + p;
  return d;
}

// Where a particle of `radius` may stand.
Vec2 clamp_position(const WorldBounds& b, Vec2 position, float radius);

// a - b, folded once per axis on a finite wraparound canvas. Inline: the pair loops call
// it for every candidate, and where the canvas does not wrap it is a plain difference.
inline Vec2 minimum_image_delta(Vec2 a, Vec2 b, const WorldBounds& bounds) {
  Vec2 d = a - b;
  if (!wraps(bounds)) return d;
  return {fold_delta(d.x, wrap_period_x(bounds)), fold_delta(d.y, wrap_period_y(bounds))};
}

struct CellXY {
  int32_t x = 0;
  int32_t y = 0;
};

// Number of bond-capture cells per axis on a finite wraparound canvas (at least 1).
CellXY wrap_cell_counts(const WorldBounds& b, float cell);
// The bond-capture cell of a position, counted from the low corner of the wrap box when
// the border wraps.
CellXY wrap_cell(Vec2 position, const WorldBounds& b, float cell);

// The image offsets under which a point near a wraparound edge is also seen.
struct ImageOffsets {
  Vec2 offsets[9];
  int count = 0;
};
ImageOffsets wrap_image_offsets(float x, float y, const WorldBounds& b, float margin);

}  // namespace sorvane
