// Emission, the CPU grid tracer, heating and the displayed paths.
//
// The tracer works in f32 throughout, like the GPU shader that follows the same model.
// Each event (one pass of the loop in `trace_ray`) either reaches the edge within its span
// or hits the nearest particle found by marching the grid cell by cell and scanning the
// 3 x 3 cells around the current one; the march stops as soon as the best hit lies before
// the next cell crossing.
#include "simulation/light_rays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/numbers.h"
#include "simulation/random_source.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

constexpr float AXIS_EPSILON = 1e-8f;
constexpr float DIRECTION_FLOOR_SQ = 1e-12f;
constexpr float TWO_PI = 6.2831855f;

// Gives a vector of length 1, which the hit and circle formulas below rely on. A vector too short,
// infinite or NaN becomes the x axis instead of spreading NaN through the trace.
Vec2 normalize_or_x(Vec2 v) {
  const float q = length_squared(v);
  if (std::isfinite(q) && q > DIRECTION_FLOOR_SQ) return v / std::sqrt(q);
  return {1.0f, 0.0f};
}

enum class BoundaryShape : uint8_t { rectangle, circle, open };

// The edge a ray is stopped or wrapped by. Which sizes count depends on the shape: the half sizes
// for a rectangle, the radius for a circle, the box for an open world.
struct Boundary {
  BoundaryShape shape = BoundaryShape::rectangle;
  float half_width = 0.0f;
  float half_height = 0.0f;
  float radius = 0.0f;
  SceneBox box;
  bool wraps = false;
};

Boundary make_boundary(const WorldBounds& bounds, const SceneBox& box) {
  Boundary b;
  b.half_width = bounds.half_width;
  b.half_height = bounds.half_height;
  b.box = box;
  // Rays wrap only on a finite wraparound canvas; the void border stops them like a wall.
  b.wraps = bounds.border_mode == BorderMode::wraparound && !bounds.infinite;
  // An infinite world comes first, whatever its other settings. A circular world with a wraparound
  // border stays a rectangle, since wrap_origin moves rays between opposite straight edges.
  if (bounds.infinite) {
    b.shape = BoundaryShape::open;
  } else if (bounds.circular && bounds.border_mode != BorderMode::wraparound) {
    b.shape = BoundaryShape::circle;
    // std::min returns its first argument when the comparison fails, so a NaN width has to be
    // caught here; a NaN height already yields the width.
    const float smaller =
        std::isnan(bounds.half_width) ? bounds.half_height
                                      : std::min(bounds.half_width, bounds.half_height);
    b.radius = std::max(smaller, 0.0f);
  }
  return b;
}

// Distance from o along d to the edges [lo, hi] of a box, capped at the longest ray.
float box_exit(Vec2 o, Vec2 d, float lo_x, float hi_x, float lo_y, float hi_y) {
  // Only the edges the ray heads for are tested, and an axis it hardly moves along is skipped,
  // which avoids dividing by nearly 0. From (3, 0) along (0.6, 0.8) in a box of half size 10, x
  // gives 7 / 0.6 = 11.67 and y gives 12.5, so the ray leaves through the x edge. An origin past
  // the edge gives 0.
  float t = MAX_RAY_DISTANCE;
  if (d.x > AXIS_EPSILON) t = std::min(t, (hi_x - o.x) / d.x);
  if (d.x < -AXIS_EPSILON) t = std::min(t, (lo_x - o.x) / d.x);
  if (d.y > AXIS_EPSILON) t = std::min(t, (hi_y - o.y) / d.y);
  if (d.y < -AXIS_EPSILON) t = std::min(t, (lo_y - o.y) / d.y);
  return std::max(t, 0.0f);
}

float boundary_distance(const Boundary& b, Vec2 o, Vec2 d) {
  switch (b.shape) {
    case BoundaryShape::rectangle:
      return box_exit(o, d, -b.half_width, b.half_width, -b.half_height, b.half_height);
    case BoundaryShape::open:
      return box_exit(o, d, b.box.min_x, b.box.max_x, b.box.min_y, b.box.max_y);
    case BoundaryShape::circle: {
      const float p = glm::dot(o, d);
      // With d of length 1, the exit is the larger root of |o + t d| = radius, which is sqrt(q) -
      // p. For radius 5, o = (3, 0) and d = (1, 0): p = 3, q = 9 + 25 - 9 = 25, and the exit lies
      // 2 away. A negative q means the line misses the circle, which needs an origin outside it.
      const float q = p * p + b.radius * b.radius - glm::dot(o, o);
      if (q < 0.0f) return 0.0f;
      return std::max(std::sqrt(q) - p, 0.0f);
    }
  }
  return 0.0f;
}

// The point where a ray that reached the edge at `edge` re-enters the world.
Vec2 wrap_origin(const Boundary& b, Vec2 edge, Vec2 d) {
  // The axes are handled apart, so a ray that leaves through a corner wraps on both. It re-enters
  // RAY_EPSILON inside the far edge, and the direction test keeps a ray heading inwards from being
  // moved.
  Vec2 o = edge;
  if (d.x > AXIS_EPSILON && edge.x >= b.half_width - RAY_EPSILON) {
    o.x = -b.half_width + RAY_EPSILON;
  } else if (d.x < -AXIS_EPSILON && edge.x <= -b.half_width + RAY_EPSILON) {
    o.x = b.half_width - RAY_EPSILON;
  }
  if (d.y > AXIS_EPSILON && edge.y >= b.half_height - RAY_EPSILON) {
    o.y = -b.half_height + RAY_EPSILON;
  } else if (d.y < -AXIS_EPSILON && edge.y <= -b.half_height + RAY_EPSILON) {
    o.y = b.half_height - RAY_EPSILON;
  }
  return o;
}

struct TraceContext {
  const SpatialGrid& grid;
  const RayTraceScratch& scratch;
  const Boundary& boundary;
  float cell = 0.88f;
};

// Larger occupied ranges (a few particles spread over an infinite canvas) go without the
// flags and look every cell up.
constexpr int64_t MAX_NEAR_CELLS = int64_t{1} << 24;

// Flags the cells whose 3 x 3 neighbourhood holds an opaque particle, over the occupied
// cell range grown by one. Most of a ray's grid steps cross empty space; with the flags
// those cost one array read instead of nine hash lookups.
void build_near_flags(const SpatialGrid& grid, RayTraceScratch& s) {
  // Zero sizes mean that there are no flags, so the early returns below leave the tracer looking
  // cells up, not reading flags of an earlier grid.
  s.near_width = 0;
  s.near_height = 0;
  const std::size_t cells = grid_cell_count(grid);
  if (cells == 0) return;
  int64_t lo_x = grid.cell_keys[0].x, hi_x = lo_x, lo_y = grid.cell_keys[0].y, hi_y = lo_y;
  for (const CellKey& k : grid.cell_keys) {
    lo_x = std::min<int64_t>(lo_x, k.x);
    hi_x = std::max<int64_t>(hi_x, k.x);
    lo_y = std::min<int64_t>(lo_y, k.y);
    hi_y = std::max<int64_t>(hi_y, k.y);
  }
  // The range counts both its ends and one more cell on each side: occupied columns 4 to 6 need
  // flags for 3 to 7, and 6 - 4 + 3 = 5.
  const int64_t width = hi_x - lo_x + 3, height = hi_y - lo_y + 3;
  if (width * height > MAX_NEAR_CELLS) return;
  constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
  if (lo_x - 1 < lowest || lo_y - 1 < lowest) return;  // the flags' origin must be a cell
  s.near_x = static_cast<int32_t>(lo_x - 1);
  s.near_y = static_cast<int32_t>(lo_y - 1);
  s.near.assign(static_cast<std::size_t>(width * height), 0);
  for (const CellKey& k : grid.cell_keys) {
    // Counted from the grown origin, an occupied cell is at least 1 from each side of the flags,
    // so its whole 3 x 3 block can be written without a range check.
    const int64_t cx = k.x - (lo_x - 1), cy = k.y - (lo_y - 1);
    for (int64_t dy = -1; dy <= 1; ++dy) {
      for (int64_t dx = -1; dx <= 1; ++dx) {
        s.near[static_cast<std::size_t>((cy + dy) * width + cx + dx)] = 1;
      }
    }
  }
  s.near_width = static_cast<int32_t>(width);
  s.near_height = static_cast<int32_t>(height);
}

// False only when no cell of the 3 x 3 block around c holds an opaque particle.
bool may_hold_particles(const RayTraceScratch& s, CellKey c) {
  // Without flags the answer has to be yes, or particles would be missed.
  if (s.near_width == 0) return true;
  const int64_t x = static_cast<int64_t>(c.x) - s.near_x;
  const int64_t y = static_cast<int64_t>(c.y) - s.near_y;
  // The flags cover the blocks around the occupied cells, so a cell outside them has no occupied
  // neighbour.
  if (x < 0 || y < 0 || x >= s.near_width || y >= s.near_height) return false;
  return s.near[static_cast<std::size_t>(y * s.near_width + x)] != 0;
}

// The normal points from the target's centre to the hit point. The steps are what the search cost,
// found or not, and trace_ray takes them off the ray's budget.
struct Hit {
  bool found = false;
  uint32_t target = 0;  // index into the ray targets
  float distance = 0.0f;
  Vec2 normal{1.0f, 0.0f};
  int64_t steps = 0;
};

// State of the march along one axis: the ray distance to the next cell line, and the distance
// between lines. The infinite defaults stay for an axis the ray doesn't move along, so that axis
// is never the nearer crossing while the other one is finite.
struct AxisMarch {
  int32_t step = 0;
  float next = std::numeric_limits<float>::infinity();
  float gap = std::numeric_limits<float>::infinity();
};

// With cells of 0.88, a ray at 0.2 in cell 0 with d = 1 meets the next line after 0.68 and further
// ones each 0.88 later. With d = -1 it meets the cell's lower line after 0.2. The upper line's
// number is worked out in 64 bits, as c + 1 may not fit 32.
AxisMarch axis_march(float d, float o, int32_t c, float cell) {
  AxisMarch a;
  if (d > 0.0f) {
    a.step = 1;
    a.next = (static_cast<float>(static_cast<int64_t>(c) + 1) * cell - o) / d;
    a.gap = cell / d;
  } else if (d < 0.0f) {
    a.step = -1;
    a.next = (static_cast<float>(c) * cell - o) / d;
    a.gap = cell / -d;
  }
  return a;
}

Hit nearest_hit(const TraceContext& ctx, Vec2 o, Vec2 d, float span, int64_t budget) {
  Hit hit;
  if (span <= RAY_EPSILON) return hit;
  CellKey c = cell_of(o, ctx.cell);
  AxisMarch mx = axis_march(d.x, o.x, c.x, ctx.cell);
  AxisMarch my = axis_march(d.y, o.y, c.y, ctx.cell);
  // The whole budget is charged unless the loop ends early and puts the true count here.
  hit.steps = budget;
  auto test_cell = [&](std::span<const uint32_t> listed) {
    for (uint32_t e : listed) {
      const RayTarget& target = ctx.scratch.targets[e];
      const Vec2 rel = target.position - o;
      // p is how far along the ray the centre's nearest point lies, perp the squared distance of
      // the centre from the ray's line, and q the square of half the chord. A centre 5 ahead and
      // 0.3 aside with radius 0.5 gives q = 0.25 - 0.09 = 0.16, so the ray enters at 5 - 0.4 =
      // 4.6.
      const float p = glm::dot(rel, d);
      // Rounding can bring the difference just below 0 for a ray through the centre.
      const float perp = std::max(glm::dot(rel, rel) - p * p, 0.0f);
      const float q = target.radius * target.radius - perp;
      // Written as a negation so that a NaN counts as a miss too.
      if (!(q >= 0.0f)) continue;
      const float root = std::sqrt(q);
      // If the entry lies behind the origin or right at it, the ray starts in the particle or on
      // its surface and the exit is taken. If that isn't ahead either, the next test rejects it.
      const float t = p - root > RAY_EPSILON ? p - root : p + root;
      // The strict comparison keeps the first target found at equal distances, so the scan order
      // decides ties. The blocks of successive cells overlap, and a target met again changes
      // nothing.
      if (t > RAY_EPSILON && t <= span && (!hit.found || t < hit.distance)) {
        hit.found = true;
        hit.target = e;
        hit.distance = t;
        hit.normal = normalize_or_x(o + d * t - target.position);
      }
    }
  };
  for (int64_t k = 1; k <= budget; ++k) {
    if (may_hold_particles(ctx.scratch, c)) {
      // An occupied cell knows its 3 x 3 neighbours (same order: rows from below, each
      // from the left); an empty one looks them up.
      const uint32_t own = grid_cell_index(ctx.grid, c);
      // n must count in the same order as the offsets do, since grid_around takes the number and
      // grid_neighbour the offsets.
      for (int32_t dy = -1, n = 0; dy <= 1; ++dy) {
        for (int32_t dx = -1; dx <= 1; ++dx, ++n) {
          test_cell(own != NO_CELL ? grid_around(ctx.grid, own, n)
                                   : grid_neighbour(ctx.grid, c, dx, dy));
        }
      }
    }
    const float crossing = std::min(mx.next, my.next);
    // A hit beyond the crossing can't be settled yet, as the next cell's block may hold a nearer
    // one. A hit before it is final: cells are at least as wide as the largest particle, so
    // whatever the ray touches inside this cell has its centre in the block just scanned.
    if ((hit.found && hit.distance <= crossing) || crossing >= span) {
      hit.steps = k;
      break;
    }
    // On a tie y steps first, and x follows in the next pass at the same distance. The cell
    // numbers saturate at the ends of their range.
    if (mx.next < my.next) {
      c.x = saturating_add(c.x, mx.step);
      mx.next += mx.gap;
    } else {
      c.y = saturating_add(c.y, my.step);
      my.next += my.gap;
    }
  }
  return hit;
}

void record_segment(RayTraceResults& out, Vec2 a, Vec2 b) {
  out.segments.push_back({a.x, a.y, b.x, b.y});
}

// Returns the index of the particle that absorbs the ray, or NO_RAY_TARGET if it gets lost. The
// length, step and event limits run on through reflections and wraps. Recording only adds segments
// for display and doesn't affect the path.
uint32_t trace_ray(const TraceContext& ctx, const RayRequest& request, bool recorded,
                   RayTraceResults& out) {
  Vec2 o = request.origin;
  Vec2 d = normalize_or_x(request.direction);
  uint32_t seed = request.seed;
  float travelled = 0.0f;
  int64_t steps_left = MAX_DDA_STEPS;
  uint32_t reflections = 0;
  uint32_t segments = 0;
  for (uint32_t event = 0; event < MAX_TRACE_EVENTS; ++event) {
    const float remaining = std::max(MAX_RAY_DISTANCE - travelled, 0.0f);
    const float boundary = boundary_distance(ctx.boundary, o, d);
    // How far the remaining steps surely carry the ray: over a length t it crosses about t *
    // (|d.x| + |d.y|) / cell lines. With 11 steps left, cells of 0.88 and d = (0.6, 0.8), that is
    // 10 * 0.88 / 1.4 = 6.29. The span is cut to this so that the march doesn't run out of steps
    // before its end.
    const float reach = static_cast<float>(std::max<int64_t>(steps_left - 1, 0)) * ctx.cell /
                        std::max(std::abs(d.x) + std::abs(d.y), AXIS_EPSILON);
    const float span = std::min(remaining, std::min(boundary, reach));
    const Hit hit = nearest_hit(ctx, o, d, span, steps_left);
    steps_left -= std::min(hit.steps, steps_left);

    if (!hit.found) {
      if (recorded && segments < MAX_SEGMENTS && span > 0.0f) {
        record_segment(out, o, o + d * span);
        ++segments;
      }
      // Tells whether the edge ended the span, and not the ray's length or its steps. Only then
      // may the ray wrap; the tolerance absorbs rounding where the limits nearly agree.
      const bool arrived = boundary <= remaining && boundary <= reach + RAY_EPSILON &&
                           span + RAY_EPSILON >= boundary;
      if (!(ctx.boundary.wraps && arrived && span > 0.0f)) return NO_RAY_TARGET;
      o = wrap_origin(ctx.boundary, o + d * span, d);
      // Adding RAY_EPSILON makes the travelled length grow by at least that much per event, here
      // and at a hit.
      travelled += span + RAY_EPSILON;
      if (travelled >= MAX_RAY_DISTANCE || steps_left == 0) return NO_RAY_TARGET;
      continue;
    }

    const Vec2 point = o + d * hit.distance;
    if (recorded && segments < MAX_SEGMENTS) {
      record_segment(out, o, point);
      ++segments;
    }
    travelled += hit.distance + RAY_EPSILON;
    seed = rng_step(seed);
    // The seed's top 24 bits fit a float exactly, and dividing by 2^24 - 1 spreads them from 0 to
    // 1, both included. With the strict test below, an absorption of 0 never absorbs.
    const float u = static_cast<float>(seed >> 8) / 16777215.0f;
    const RayTarget& target = ctx.scratch.targets[hit.target];
    if (u < target.absorption) return target.particle;
    // Checked after the absorption draw, so the last hit a ray is allowed can still absorb it.
    if (reflections == MAX_REFLECTIONS || travelled >= MAX_RAY_DISTANCE || steps_left == 0) {
      return NO_RAY_TARGET;
    }
    ++reflections;
    // Mirrors the direction at the surface: d = (1, 0) on normal (-0.6, 0.8) has dot product -0.6
    // and becomes (0.28, 0.96). Normalizing again keeps rounding from building up over many
    // reflections.
    d = normalize_or_x(d - 2.0f * glm::dot(d, hit.normal) * hit.normal);
    // Starting a little off the surface keeps the next search from finding the same contact again.
    o = point + hit.normal * RAY_EPSILON;
  }
  return NO_RAY_TARGET;
}

void heat_particle(Particle& p, float change) {
  float t = p.temperature + change;
  p.temperature = sanitize_temperature(t);
}

}  // namespace

// A cell as wide as the largest particle is what lets nearest_hit look no further than the 3 x 3
// block. A largest radius of 0.6 gives 1.2, smaller ones the floor of 0.88, and NaN radii are
// passed over.
float ray_cell_size(const KindTable& kinds) {
  float largest = 0.44f;
  for (const KindPhysics& k : kinds.kinds) {
    if (!std::isnan(k.collision_radius)) largest = std::max(largest, k.collision_radius);
  }
  return std::max(2.0f * largest, 0.88f);
}

SceneBox ray_scene_box(std::span<const Particle> particles, float cell) {
  SceneBox box;
  if (particles.empty()) return box;
  box.min_x = box.max_x = particles[0].position.x;
  box.min_y = box.max_y = particles[0].position.y;
  for (const Particle& p : particles) {
    box.min_x = std::min(box.min_x, p.position.x);
    box.max_x = std::max(box.max_x, p.position.x);
    box.min_y = std::min(box.min_y, p.position.y);
    box.max_y = std::max(box.max_y, p.position.y);
  }
  // Half a cell is at least the largest radius that ray_cell_size found, so the box holds whole
  // particles and not just their centres. It serves as the edge of an infinite world.
  const float grow = 0.5f * cell + 0.002f;
  return {box.min_x - grow, box.min_y - grow, box.max_x + grow, box.max_y + grow};
}

// Fills the results for a scene where nothing can be hit: each ray gets no target, and the
// recorded ones run straight to the edge, wrapping where the world does. The count must not exceed
// the number of requests.
void finish_ray_results(std::span<const RayRequest> requests, std::size_t count,
                        const WorldBounds& bounds, bool paths_on, const SceneBox& box,
                        RayTraceResults& out) {
  out.targets.assign(count, NO_RAY_TARGET);
  out.segments.clear();
  if (!paths_on) return;
  const Boundary boundary = make_boundary(bounds, box);
  for (std::size_t i = 0; i < std::min(count, RECORDED_RAYS); ++i) {
    const Vec2 d = normalize_or_x(requests[i].direction);
    Vec2 o = requests[i].origin;
    float remaining = MAX_RAY_DISTANCE;
    for (uint32_t k = 0; k < MAX_SEGMENTS; ++k) {
      const float edge = boundary_distance(boundary, o, d);
      const float t = std::min(edge, remaining);
      if (!(t > 0.0f)) break;
      record_segment(out, o, o + d * t);
      // The path goes on only if the edge ended this piece, the world wraps, and some length is
      // left after it.
      if (!(t == edge && boundary.wraps && remaining - (t + RAY_EPSILON) > 0.0f)) break;
      remaining -= t + RAY_EPSILON;
      o = wrap_origin(boundary, o + d * t, d);
    }
  }
}

void trace_light_rays_cpu(const KindTable& kinds, const OpticsTable& optics,
                          std::span<const Particle> particles,
                          std::span<const RayRequest> requests, const WorldBounds& bounds,
                          bool paths_on, SpatialGrid& ray_grid, RayTraceScratch& scratch,
                          RayTraceResults& out) {
  out.targets.clear();
  out.segments.clear();
  const std::size_t count = std::min(requests.size(), MAX_RAYS_PER_SUBSTEP);
  if (count == 0) return;
  const float cell = ray_cell_size(kinds);
  const SceneBox box = ray_scene_box(particles, cell);

  // Opaque particles in index order; the grid lists positions in `targets`, so a hit test
  // reads one compact record instead of looking the kind up again.
  std::vector<RayTarget>& targets = scratch.targets;
  targets.clear();
  begin_grid(ray_grid, cell);
  std::string_view last_kind;
  uint32_t last_index = 0;
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const Particle& p = particles[i];
    // Comparing address and length finds runs of the same kind without hashing. Equal ids stored
    // at different addresses would only cost another lookup, not a wrong index.
    if (i == 0 || p.kind.data() != last_kind.data() || p.kind.size() != last_kind.size()) {
      last_kind = p.kind;
      last_index = kind_index(kinds, p.kind);
    }
    const KindOptics& o = optics.kinds[last_index];
    if (o.transparent) continue;
    // The grid stores the place the target is about to take, so this must come before the push.
    // The record carries the particle's own index, which trace_ray returns.
    grid_add(ray_grid, static_cast<uint32_t>(targets.size()), cell_of(p.position, cell));
    targets.push_back({p.position, kinds.kinds[last_index].collision_radius, o.absorption_chance,
                       static_cast<uint32_t>(i)});
  }
  build_grid(ray_grid);
  // No opaque particle is left to hit, and build_near_flags and the march can be skipped.
  if (grid_cell_count(ray_grid) == 0) {
    finish_ray_results(requests, count, bounds, paths_on, box, out);
    return;
  }

  const Boundary boundary = make_boundary(bounds, box);
  build_near_flags(ray_grid, scratch);
  const TraceContext ctx{ray_grid, scratch, boundary, cell};
  // Room for the caps up front: growing by doubling would pass the segment cap (2064).
  out.segments.reserve(MAX_RAY_PATHS);
  out.targets.reserve(MAX_RAYS_PER_SUBSTEP);
  out.targets.resize(count);
  // Target i answers request i. Requests beyond the cap are not traced and have no entry.
  for (std::size_t i = 0; i < count; ++i) {
    out.targets[i] = trace_ray(ctx, requests[i], paths_on && i < RECORDED_RAYS, out);
  }
}

// One step of light: hot particles pay heat for the rays they send, the rays are traced, and the
// particles that absorb them are warmed. The order matters, since the tracer reads the requests
// emitted here and the heating reads its targets.
void update_light_rays(World& w, const OpticsTable& optics, float dt, const WorldBounds& bounds,
                       RayTracerLink* tracer, bool paths_on) {
  const std::size_t n = w.particles.size();
  if (!std::isfinite(dt) || !(dt > 0.0f) || n == 0) return;
  const KindTable& kinds = *w.kinds;

  // Emission, from a rotating start so every hot particle gets its turn under the budget.
  w.ray_requests.clear();
  const std::size_t start = static_cast<std::size_t>(w.ray_cursor % n);
  std::size_t visited = 0;
  for (; visited < n && w.ray_requests.size() < MAX_RAYS_PER_SUBSTEP; ++visited) {
    const std::size_t i = (start + visited) % n;
    Particle& p = w.particles[i];
    const float temperature = p.temperature;
    // A particle that cools below the threshold loses the fraction of a ray it had saved.
    if (temperature < EMISSION_THRESHOLD) {
      p.light_carry = 0.0;
      continue;
    }
    // The rate is 2^(T / 1000) - 1 rays per unit of time, so 3 at a temperature of 2000. With 0.5
    // carried and dt = 0.25 that earns 0.5 + 0.75 = 1.25: one ray is due and 0.25 carries over.
    const double earned =
        p.light_carry +
        (std::exp2(static_cast<double>(temperature) / 1000.0) - 1.0) * static_cast<double>(dt);
    uint64_t due;
    // A value that isn't finite can't be split into whole rays and a rest, so it asks for the cap
    // and carries nothing.
    if (!std::isfinite(earned)) {
      due = MAX_RAYS_PER_PARTICLE;
      p.light_carry = 0.0;
    } else {
      due = to_u64(std::floor(earned));
      // Only the fraction carries over: rays owed beyond the caps are dropped.
      p.light_carry = std::clamp(earned - std::trunc(earned), 0.0, 0.999999999);
    }
    const std::size_t room = MAX_RAYS_PER_SUBSTEP - w.ray_requests.size();
    const std::size_t m = static_cast<std::size_t>(
        std::min<uint64_t>(std::min<uint64_t>(due, room), MAX_RAYS_PER_PARTICLE));
    if (m == 0) continue;
    // Only rays really sent are paid for. The absorber gains the same DEGREES_PER_RAY, so a ray
    // without a target takes its heat out of the world.
    p.temperature = sanitize_temperature(temperature - DEGREES_PER_RAY * static_cast<float>(m));
    // Rays start just outside the sender's surface, or they would hit the sender first.
    const float reach = kinds.kinds[kind_index(kinds, p.kind)].collision_radius + RAY_EPSILON;
    for (std::size_t r = 0; r < m; ++r) {
      const float angle = rng_unit(w.rng) * TWO_PI;
      const Vec2 d{std::cos(angle), std::sin(angle)};
      // The ray's seed is the generator's state after its angle is drawn; trace_ray steps its own
      // copy from there.
      w.ray_requests.push_back({p.position + d * reach, d, i, w.rng});
    }
  }
  // If the budget ran out, the next call starts at the first particle not visited: with 10
  // particles, start 8 and 5 visited, that is 13 % 10 = 3. After a full round the start stays.
  w.ray_cursor = (start + (visited < n ? visited : 0)) % n;
  if (w.ray_requests.empty()) return;

  // Tracing.
  RayTraceResults& results = w.ray_results;
  bool traced = false;
  if (tracer != nullptr && tracer->dispatch != nullptr) {
    std::string error;
    // A failed dispatch is reported once, its tracer dropped and the link cleared, so this step
    // and later ones use the CPU while the link stays empty.
    if (tracer->dispatch(tracer->state, w.particles, w.ray_requests, bounds, paths_on, results,
                         error)) {
      traced = true;
    } else {
      std::fprintf(stderr, "GPU ray tracing failed; switching to CPU: %s\n", error.c_str());
      if (tracer->drop != nullptr) tracer->drop(tracer->state);
      *tracer = RayTracerLink{};
    }
  }
  if (!traced) {
    // The CPU tracer clears the results first, so nothing a failed dispatch left in them is used.
    trace_light_rays_cpu(kinds, optics, w.particles, w.ray_requests, bounds, paths_on,
                         w.ray_grid, w.ray_scratch, results);
  }

  // Heating.
  w.ray_hits.assign(n, 0);
  for (uint32_t t : results.targets) {
    // The first test keeps the index within the particles, which leaves out lost rays; the second
    // stops the counter at its limit.
    if (t < n && w.ray_hits[t] != NO_RAY_TARGET) ++w.ray_hits[t];
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Hits are added up first, so a particle's temperature is changed and sanitized once however
    // many rays it absorbed.
    if (w.ray_hits[i] > 0) {
      heat_particle(w.particles[i], DEGREES_PER_RAY * static_cast<float>(w.ray_hits[i]));
    }
  }

  // Paths on show, oldest dropped first.
  const std::size_t m = results.segments.size();
  if (paths_on && m > 0) {
    // How many old paths may stay beside the new ones. Were the cap 100, 90 old and 30 new paths
    // would keep 70, and the 20 at the front, the oldest, would go.
    const std::size_t kept = w.ray_paths.size() + m > MAX_RAY_PATHS
                                 ? MAX_RAY_PATHS - std::min(m, MAX_RAY_PATHS)
                                 : w.ray_paths.size();
    w.ray_paths.erase(w.ray_paths.begin(),
                      w.ray_paths.begin() + static_cast<std::ptrdiff_t>(w.ray_paths.size() - kept));
    for (const auto& s : results.segments) w.ray_paths.push_back({s[0], s[1], s[2], s[3], 1.0f});
  }
}

// Paths start with a life of 1 and lose the frame time, so they show for one unit of it. A
// negative frame time counts as 0, and the negated test also removes a path whose life became NaN.
void age_ray_paths(World& w, float frame_time) {
  if (w.ray_paths.empty()) return;
  const float fade = std::max(frame_time, 0.0f);
  for (RayPath& p : w.ray_paths) p.life -= fade;
  std::erase_if(w.ray_paths, [](const RayPath& p) { return !(p.life > 0.0f); });
}

void clear_light_rays(World& w) {
  w.ray_paths.clear();
  w.ray_requests.clear();
  w.ray_hits.clear();
  w.ray_cursor = 0;
  // Without this, fractions saved before the clearing would count towards the next rays.
  for (Particle& p : w.particles) p.light_carry = 0.0;
}

}  // namespace sorvane
