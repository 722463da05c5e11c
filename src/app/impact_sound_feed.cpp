// Sampling of sharp velocity changes into the three impact energy accumulators.
#include "app/impact_sound_feed.h"

#include <algorithm>
#include <cmath>

#include "particle_data/particle_registry.h"

namespace sorvane {

namespace {

// Turns velocity changes between two body snapshots into impact energy for liquid, iron and
// everything else. Each call looks at no more than 4096 particles, spread evenly over all of them,
// and the cursor shifts the starting point so that successive calls reach different ones. Held,
// non-finite, out-of-view, gas and slow particles are passed over.
constexpr std::size_t MAX_SAMPLES = 4096;
constexpr uint64_t CURSOR_STEP = 131;

bool finite(Vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }

// The rectangle grown by the particle margin; on a finite wraparound world any periodic
// image of the point counts.
bool visible_point(const VisibleArea& a, const WorldBounds& b, Vec2 p) {
  constexpr float m = 0.44f;
  auto inside = [&](float x, float y) {
    return x >= a.min_x - m && x <= a.max_x + m && y >= a.min_y - m && y <= a.max_y + m;
  };
  if (inside(p.x, p.y)) return true;
  if (!wraps(b)) return false;
  const float px = wrap_period_x(b), py = wrap_period_y(b);
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      if ((i != 0 || j != 0) && inside(p.x + i * px, p.y + j * py)) return true;
    }
  }
  return false;
}

}  // namespace

void feed_impact_sounds(ImpactSoundFeed& feed, std::span<const Particle> particles,
                        std::span<const BodyVelocity> old_velocities,
                        std::span<const BodyVelocity> new_velocities, const VisibleArea& visible,
                        const WorldBounds& bounds) {
  // Velocity arrays hold other bodies before the particles; an array too short to reach them
  // counts as zero.
  auto bodies = [](std::size_t n) { return n > FIRST_PARTICLE_BODY ? n - FIRST_PARTICLE_BODY : 0; };
  const std::size_t m =
      std::min({bodies(old_velocities.size()), particles.size(), bodies(new_velocities.size())});
  if (m == 0) return;
  const std::size_t k = std::min(m, MAX_SAMPLES);
  // How many particles each sample stands for: 10000 particles and 4096 samples give about 2.44,
  // which scales the energy below.
  const float stride = static_cast<float>(m) / static_cast<float>(k);
  const std::size_t start = static_cast<std::size_t>(feed.impact_sample_cursor % m);
  const ParticleRegistry& reg = particle_registry();
  for (std::size_t j = 0; j < k; ++j) {
    // Multiplying before dividing spreads the samples evenly: with 10000 particles the offsets run
    // 0, 2, 4, 7.
    const std::size_t i = (start + m * j / k) % m;
    const Particle& p = particles[i];
    const Vec2 before = old_velocities[i + FIRST_PARTICLE_BODY].linear;
    const Vec2 after = new_velocities[i + FIRST_PARTICLE_BODY].linear;
    if (p.held || !finite(before) || !finite(after)) continue;
    if (!visible_point(visible, bounds, p.position)) continue;
    const KindIndex kind = kind_index(reg, p.kind);
    const ParticleDefinition& def = reg.kinds[kind];
    if (def.behavior.gas) continue;
    const Vec2 change = after - before;
    const float change2 = change.x * change.x + change.y * change.y;
    // Compared as squares: a particle needs a prior speed of at least 2 and a change of at least
    // 1.5.
    if (before.x * before.x + before.y * before.y < 4.0f || change2 < 2.25f) continue;
    const std::size_t category = is_liquid(reg, kind) ? IMPACT_LIQUID
                                 : p.kind == "iron" ? IMPACT_IRON
                                                    : IMPACT_GENERIC;
    // With stride 1, mass 2 and a change of 3 this adds 9. Both caps bound what one violent frame
    // can add.
    feed.impact_energy[category] = std::min(
        feed.impact_energy[category] + stride * std::min(change2, 10000.0f) * 0.5f * def.mass,
        1000000.0f);
  }
  feed.impact_sample_cursor += CURSOR_STEP;
}

}  // namespace sorvane
