// Phase changes on a fixed rate, temperature sanitizing and bolt ageing.
#include "app/post_step_rules.h"

#include <algorithm>
#include <cmath>

#include "particle_data/particle_registry.h"
#include "simulation/bonds.h"

namespace sorvane {

void sanitize_temperatures(World& w) {
  for (Particle& p : w.particles) p.temperature = sanitize_temperature(p.temperature);
}

bool phase_pass_due(float& phase_accumulator, float frame_dt, uint8_t checks_per_second) {
  const float interval = 1.0f / static_cast<float>(checks_per_second);
  const float t = phase_accumulator + frame_dt;
  // Never more than two intervals of backlog: a slow frame must not cause a burst.
  phase_accumulator = std::isnan(t) ? 2.0f * interval : std::min(t, 2.0f * interval);
  if (phase_accumulator < interval) return false;
  phase_accumulator -= interval;
  return true;
}

bool apply_phase_changes(World& w) {
  w.changed_particles.clear();
  w.kinds_changed = true;
  sanitize_temperatures(w);
  const ParticleRegistry& reg = particle_registry();
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    Particle& p = w.particles[i];
    InternedId target = phase_target(reg, kind_index(reg, p.kind), p.temperature);
    if (target == p.kind) continue;
    p.kind = target;
    p.zaltrium_decay_elapsed = 0.0;
    w.changed_particles.push_back(i);
  }
  if (w.changed_particles.empty()) return false;
  rebuild_bond_tables(w);
  return true;
}

void age_lightning(World& w, float dt) {
  for (LightningBolt& bolt : w.lightning) bolt.life -= dt;
  std::erase_if(w.lightning, [](const LightningBolt& b) { return b.life <= 0.0f; });
}

}  // namespace sorvane
