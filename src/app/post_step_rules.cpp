// Phase changes on a fixed rate, temperature sanitizing and bolt ageing.
#include "app/post_step_rules.h"

#include <algorithm>
#include <cmath>

#include "particle_data/particle_registry.h"
#include "simulation/bonds.h"
#include "simulation/parallel_pass.h"

namespace sorvane {

namespace {
// Particles per block of the phase pass: enough that adding up the blocks' counts in order
// on one thread costs nothing beside the walk, few enough that a world of 10,000 particles
// still gives every thread a share.
constexpr std::size_t PHASE_BLOCK = 512;
}  // namespace

void sanitize_temperatures(World& w) {
  // Each particle on its own: on the pool for large worlds, where one thread's walk over
  // every record stood alone between the frame's pooled passes.
  std::vector<Particle>& particles = w.particles;
  for_each_particle(particles.size(), [&](std::size_t i) {
    particles[i].temperature = sanitize_temperature(particles[i].temperature);
  });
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
  const ParticleRegistry& reg = particle_registry();
  std::vector<Particle>& particles = w.particles;
  const std::size_t n = particles.size();
  // On the pool for large worlds, in blocks of particles, twice: each block first sanitizes
  // its temperatures and counts the particles that turn, then (only where any does, most
  // passes turning none) turns them and lists them from where the blocks before it end, so
  // the list comes out in index order, as one walk over the particles gives it.
  const std::size_t blocks = (n + PHASE_BLOCK - 1) / PHASE_BLOCK;
  // The calling thread's: the blocks run on the pool's threads, which see it through this
  // reference.
  thread_local std::vector<uint64_t> block_ends;
  std::vector<uint64_t>& ends = block_ends;
  ends.resize(blocks);
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  auto target_of = [&](const Particle& p) {
    return phase_target(reg, kind_index(reg, p.kind), p.temperature);
  };
  for_each_item(blocks, on_pool, [&](std::size_t b) {
    uint64_t turning = 0;
    for (std::size_t i = b * PHASE_BLOCK, end = std::min(n, i + PHASE_BLOCK); i < end; ++i) {
      Particle& p = particles[i];
      p.temperature = sanitize_temperature(p.temperature);
      if (target_of(p) != p.kind) ++turning;
    }
    ends[b] = turning;
  }, 1);
  uint64_t listed = 0;
  for (uint64_t& e : ends) e = listed += e;
  if (listed == 0) return false;
  std::vector<uint64_t>& changed = w.changed_particles;
  changed.resize(listed);
  for_each_item(blocks, on_pool, [&](std::size_t b) {
    uint64_t at = b == 0 ? 0 : ends[b - 1];
    if (at == ends[b]) return;
    for (std::size_t i = b * PHASE_BLOCK, end = std::min(n, i + PHASE_BLOCK); i < end; ++i) {
      Particle& p = particles[i];
      const InternedId target = target_of(p);
      if (target == p.kind) continue;
      p.kind = target;
      p.zaltrium_decay_elapsed = 0.0;
      changed[at++] = i;
    }
  }, 1);
  rebuild_bond_tables(w);
  return true;
}

void age_lightning(World& w, float dt) {
  for (LightningBolt& bolt : w.lightning) bolt.life -= dt;
  std::erase_if(w.lightning, [](const LightningBolt& b) { return b.life <= 0.0f; });
}

}  // namespace sorvane
