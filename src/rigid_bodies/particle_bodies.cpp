// Building the rigid-body world from the particles; see particle_bodies.h.
#include "rigid_bodies/particle_bodies.h"

#include <bit>

#include "base/stop.h"
#include "particle_data/particle_registry.h"
#include "rigid2d/body_set.h"
#include "rigid2d/collider_set.h"
#include "rigid2d/shape.h"

namespace sorvane {

namespace r2 = sorvane::rigid2d;
namespace rec = tarvik_rbd_shaders2d;

uint32_t particle_min_pair_capacity(uint64_t particle_count) {
  // In 32 bits like the counts it sizes; the particle cap keeps n + 3 far from wrapping.
  const uint32_t n = static_cast<uint32_t>(particle_count);
  const uint32_t m = n <= 1020 ? 1023u : n + 3u;
  return 8u * std::bit_floor(m) * 2u;
}

rec::GpuSimParams particle_sim_params(float dt, bool fast_contacts) {
  rec::GpuSimParams p{};
  p.dt = dt;
  p.contact_damping_ratio = 10.0f;
  p.contact_natural_frequency = 30.0f;
  p.fixed_contact_damping_ratio = 10.0f;
  p.fixed_contact_natural_frequency = 60.0f;
  p.joint_natural_frequency = 1000000.0f;
  p.joint_damping_ratio = 1.0f;
  p.warmstart_coefficient = 1.0f;
  p.length_unit = 1.0f;
  p.reserved_9 = 0.005f;
  p.max_corrective_velocity = 3.0f;
  p.prediction_distance = 0.02f;
  p.max_linear_velocity = 400.0f;
  p.iterations = fast_contacts ? 2u : 4u;
  p.reserved_14 = 0.996f;
  return p;
}

r2::InteractionGroups particle_collision_groups(bool gas, bool gas_collides_with_gases) {
  // The flag plus one and plus two, not shifted bits: a gas that ignores gases is in
  // group 1 and looks only at group 2, where everything else sits.
  if (!gas) return {2u, 3u, r2::InteractionTestMode::both_ways};
  const uint32_t flag = gas_collides_with_gases ? 1u : 0u;
  return {flag + 1u, flag + 2u, r2::InteractionTestMode::both_ways};
}

r2::RigidBody particle_body(const Particle& p) {
  r2::RigidBodyBuilder b;
  b.body_type = r2::BodyType::dynamic;
  b.translation = p.position;
  b.linvel = p.velocity;
  b.angvel = 0.0f;
  b.gravity_scale = 1.0f;
  b.can_sleep = true;
  b.sleeping = false;
  b.enabled = true;
  return r2::build_body(b);
}

r2::Collider collider_for_kind(std::string_view kind_id) {
  const ParticleRegistry& reg = particle_registry();
  const ParticleDefinition& d = kind(reg, ParticleRegistry::kind_index(kind_id));
  r2::ColliderBuilder c;
  c.shape = r2::ball(d.size.collision_radius);
  c.mass_setting = r2::with_mass(d.mass);
  c.friction = d.behavior.friction;
  c.restitution = d.behavior.restitution;
  c.friction_combine_rule =
      d.behavior.minimum_friction_combine ? r2::CombineRule::min : r2::CombineRule::average;
  c.restitution_combine_rule = r2::CombineRule::average;
  c.collision_groups = particle_collision_groups(d.behavior.gas, d.behavior.gas_collides_with_gases);
  c.solver_groups = {0xFFFFFFFFu, 0xFFFFFFFFu, r2::InteractionTestMode::both_ways};
  c.sensor = false;
  c.enabled = true;
  return r2::build_collider(c);
}

namespace {

constexpr std::size_t PAINT_HEADROOM = 4096;

bool closed_wall_box(const WorldBounds& b) {
  return b.border_mode == BorderMode::wall && !b.infinite && !b.circular;
}

void insert_static(tarvik::BatchedWorld& w, glm::vec2 body_at, r2::ColliderBuilder c) {
  r2::RigidBodyBuilder b;
  b.body_type = r2::BodyType::fixed;
  b.translation = body_at;
  tarvik::batched_world_insert_body(w, 0, r2::build_body(b), r2::build_collider(c));
}

void insert_walls(tarvik::BatchedWorld& w, float hw, float hh) {
  struct Wall {
    glm::vec2 centre;
    glm::vec2 half;
  };
  // One unit thick, touching the box from outside; floor and ceiling reach one unit past
  // the sides so the corners are closed.
  const Wall walls[4] = {{{0.0f, -hh - 0.5f}, {hw + 1.0f, 0.5f}},
                         {{0.0f, hh + 0.5f}, {hw + 1.0f, 0.5f}},
                         {{-hw - 0.5f, 0.0f}, {0.5f, hh + 1.0f}},
                         {{hw + 0.5f, 0.0f}, {0.5f, hh + 1.0f}}};
  for (const Wall& wall : walls) {
    r2::ColliderBuilder c;
    c.shape = r2::cuboid(wall.half.x, wall.half.y);
    c.position = r2::pose_from_translation(wall.centre);
    c.mass_setting = r2::with_density(1.0f);
    c.friction = 0.0f;
    c.restitution = 0.25f;
    insert_static(w, {0.0f, 0.0f}, c);
  }
}

void insert_placeholders(tarvik::BatchedWorld& w) {
  // Empty memberships and filter: these pair with nothing and only keep slots 0 to 3.
  for (int i = 0; i < 4; ++i) {
    r2::ColliderBuilder c;
    c.shape = r2::ball(0.001f);
    c.mass_setting = r2::with_density(1.0f);
    c.friction = 0.5f;
    c.restitution = 0.0f;
    c.collision_groups = {0u, 0u, r2::InteractionTestMode::both_ways};
    insert_static(w, {1000000.0f + static_cast<float>(i), 1000000.0f}, c);
  }
}

}  // namespace

tarvik::BatchedWorld build_rbd_state(const World& world, const WorldBounds& bounds, float dt) {
  const std::size_t n = world.particles.size();
  tarvik::RbdConfig cfg;
  cfg.env_count = 1;
  cfg.capacity_per_env = 65536;
  cfg.min_pair_capacity = particle_min_pair_capacity(n);
  cfg.reserved = 256;
  cfg.initial_color_capacity = 8;
  cfg.growth_mode = 1;
  cfg.use_readback_counts = true;
  tarvik::BatchedWorld w = tarvik::batched_world_new(cfg);
  w.reserved_capacity = PARTICLE_RESERVED_CAPACITY;
  if (w.env_sim_params.empty()) stop("a new rigid-body world has no parameter block");
  w.env_sim_params[0] = particle_sim_params(dt, world.lossy.fast_contacts);
  // Gravity reaches the bodies only through the velocities the particle step writes.
  w.environments[0].gravity = {0.0f, 0.0f};
  w.dirty = true;

  // Room for the bodies and for the next paint strokes: growing the host arenas moves every
  // body already in them, which a stroke into a large world would otherwise pay for.
  tarvik::EnvironmentBundle& env = w.environments[0];
  // Nothing here takes the host sets' lists of changed bodies and colliders (rebuilds read
  // the whole sets), so the sets keep none: kept, they would hold a handle per body.
  env.bodies.keeps_modified = false;
  env.colliders.keeps_modified = false;
  const std::size_t room = n + 4 + PAINT_HEADROOM;
  r2::reserve_bodies(env.bodies, room);
  r2::reserve_colliders(env.colliders, room);
  if (closed_wall_box(bounds)) {
    insert_walls(w, bounds.half_width, bounds.half_height);
  } else {
    insert_placeholders(w);
  }
  w.collider_slots[0].reserve(room);
  for (const Particle& p : world.particles)
    tarvik::batched_world_insert_body(w, 0, particle_body(p), collider_for_kind(p.kind));
  return w;
}

}  // namespace sorvane
