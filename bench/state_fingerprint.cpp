// A fingerprint of where the benchmark scenes end up: every scene at 10,000 particles (or
// the count given as the first argument) on 1, 2 and all worker threads runs 40 of the
// window's frames of three substeps each (read-back, substeps, bond capture), and one line
// per run gives a hash of every particle's state and of the bond list. Not a benchmark: a
// change meant to keep the results to the bit is checked by running this program from the
// build before and after it and comparing the two outputs line by line. On several threads
// some scenes' contacts and sums are taken in the order the threads reach them, so their
// lines differ from run to run (today every scene but gas); compare the lines
// that repeat.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/particle_bodies.h"
#include "rigid_bodies/physics_substep.h"
#include "bench_scenes.h"
#include "scene_world.h"

namespace sorvane {
namespace {

using namespace bench;

// FNV-1a over the bytes of each value, field by field (the records have padding).
struct Hash {
  uint64_t h = 1469598103934665603ull;
  template <typename T>
  void add(const T& v) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  }
};

uint64_t fingerprint(const World& world) {
  Hash hash;
  for (const Particle& p : world.particles) {
    for (char c : p.kind) hash.add(c);
    hash.add(p.position.x), hash.add(p.position.y);
    hash.add(p.velocity.x), hash.add(p.velocity.y);
    hash.add(p.zaltrium_decay_elapsed), hash.add(p.light_carry);
    hash.add(p.temperature), hash.add(p.pressure), hash.add(p.charge), hash.add(p.theta);
    hash.add(p.life_energy), hash.add(p.life_storage);
    hash.add(p.held), hash.add(p.inactive);
  }
  for (const Bond& b : world.bonds) hash.add(b.first), hash.add(b.second), hash.add(b.settle_steps);
  return hash.h;
}

int run(Scene scene, std::size_t count, int threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  World world = make_world();
  const WorldBounds bounds = spawn(world, scene, count);
  SubstepSettings settings;
  tarvik::BatchedWorld rbd = build_rbd_state(world, bounds, settings.step.dt);
  tarvik::BatchedPipeline pipeline;
  ReadbackStaging staging;
  PhysicsBodies bodies{rbd, pipeline, tarvik::cpu_backend(), staging};
  SubstepArrays arrays;
  if (!finalize_rbd_changes(bodies.backend, rbd).ok()) return 1;
  for (int frame = 0; frame < 40; ++frame) {
    if (!begin_physics_substeps(bodies, world, bounds, arrays).ok()) return 1;
    for (int s = 0; s < 3; ++s)
      if (!run_physics_substep(bodies, world, bounds, settings, arrays).ok()) return 1;
    end_physics_substeps(bodies, world, bounds, settings.step.dt, arrays);
  }
  std::printf("%-9s %6zu particles %d threads: %016llx (%zu bonds)\n", SCENE_NAMES[scene], count,
              threads, static_cast<unsigned long long>(fingerprint(world)), world.bonds.size());
  return 0;
}

}  // namespace
}  // namespace sorvane

int main(int argc, char** argv) {
  using namespace sorvane::bench;
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const int all = tbb::info::default_concurrency();
  int failed = 0;
  for (int scene = GRANULAR; scene <= BIOLOGY; ++scene)
    for (int threads : {1, 2, all}) failed |= sorvane::run(static_cast<Scene>(scene), count, threads);
  return failed;
}
