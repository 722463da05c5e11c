// Copied and pasted particles start fresh: not held, active, not a preview.
#include "app/copy_paste.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "simulation/bonds.h"
#include "simulation/world_borders.h"

namespace sorvane {

namespace {

// Copies the particles in a rectangle into a clipboard, relative to the rectangle's centre, and
// inserts them again around an anchor. Bond indices are translated twice: from world to clipboard
// when copying, and from clipboard to the end of the world's list when inserting.
constexpr float MARGIN = 0.44f;

void reset_flags(Particle& p) {
  p.held = false;
  p.inactive = false;
  p.preview = false;
}

// The anchor's coordinate on one axis of a box world; centred when the piece is too big.
float anchor_axis(float v, float half_size, float half_extent) {
  // With a half size of 10 and a half extent of 3 the anchor may lie within +-6.56. With both at 3
  // the limits cross (0.44 and -0.44), and the piece is centred.
  const float lo = MARGIN - half_size + half_extent;
  const float hi = half_size - MARGIN - half_extent;
  if (!(lo <= hi)) return 0.0f;
  return clamp_keep_nan(v, lo, hi);
}

Vec2 place_particle(const WorldBounds& b, Vec2 q) {
  if (b.infinite) return q;
  if (b.circular) return clamp_position(b, q, MARGIN);
  const float lox = MARGIN - b.half_width, loy = MARGIN - b.half_height;
  if (b.border_mode == BorderMode::wraparound) {
    return {wrap_coordinate(q.x, lox, wrap_period_x(b)), wrap_coordinate(q.y, loy, wrap_period_y(b))};
  }
  return {clamp_keep_nan(q.x, lox, b.half_width - MARGIN), clamp_keep_nan(q.y, loy, b.half_height - MARGIN)};
}

}  // namespace

std::optional<Clipboard> copy_selection(const World& w, Vec2 a, Vec2 b) {
  const Vec2 lo{std::min(a.x, b.x), std::min(a.y, b.y)};
  const Vec2 hi{std::max(a.x, b.x), std::max(a.y, b.y)};
  const Vec2 c = (lo + hi) / 2.0f;
  Clipboard clip;
  clip.half_extent = (hi - lo) / 2.0f;
  // Maps world indices to clipboard indices. NO_PARTNER marks particles left out, so a bond with
  // only one end in the selection is dropped.
  std::vector<uint64_t> index_of(w.particles.size(), NO_PARTNER);
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    const Particle& p = w.particles[i];
    if (p.inactive) continue;
    if (!(lo.x <= p.position.x && p.position.x <= hi.x && lo.y <= p.position.y &&
          p.position.y <= hi.y)) {
      continue;
    }
    index_of[i] = clip.particles.size();
    Particle copy = p;
    copy.position = p.position - c;
    reset_flags(copy);
    clip.particles.push_back(copy);
  }
  if (clip.particles.empty()) return std::nullopt;
  for (const Bond& bond : w.bonds) {
    if (bond.first >= index_of.size() || bond.second >= index_of.size()) continue;
    const uint64_t x = index_of[bond.first], y = index_of[bond.second];
    if (x == NO_PARTNER || y == NO_PARTNER) continue;
    clip.bonds.push_back(Bond{x, y, bond.settle_steps});
  }
  return clip;
}

Vec2 place_paste_anchor(const WorldBounds& b, Vec2 p, Vec2 e) {
  if (b.infinite || b.border_mode == BorderMode::wraparound) return p;
  // The half diagonal serves as the margin so that the rectangle's corners stay inside too:
  // extents 3 and 4 give 5.
  if (b.circular) return clamp_position(b, p, std::sqrt(e.x * e.x + e.y * e.y));
  return {anchor_axis(p.x, b.half_width, e.x), anchor_axis(p.y, b.half_height, e.y)};
}

std::size_t insert_paste(World& w, const WorldBounds& bounds, const Clipboard& clipboard,
                         Vec2 anchor, std::size_t max_particles) {
  const std::size_t base = w.particles.size();
  // Tested first because the unsigned subtraction would wrap in a world already above the limit.
  const std::size_t room = base >= max_particles ? 0 : max_particles - base;
  const std::size_t n = std::min(clipboard.particles.size(), room);
  if (n == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    Particle p = clipboard.particles[i];
    p.position = place_particle(bounds, anchor + p.position);
    reset_flags(p);
    w.particles.push_back(p);
  }
  for (const Bond& bond : clipboard.bonds) {
    // Only the first n particles went in, so both ends must be below n. With 100 particles before
    // the paste, bond 0-2 becomes 100-102.
    if (bond.first >= n || bond.second >= n) continue;
    w.bonds.push_back(Bond{bond.first + base, bond.second + base, bond.settle_steps});
  }
  clear_step_tables(w);
  form_bonds(w, bounds);
  return n;
}

}  // namespace sorvane
