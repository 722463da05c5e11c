// Small physical scenes stepped on the CPU back end through the whole pipeline: the
// front end, the step driver, every stage and the counter read-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <stdlib.h>
#include <utility>

#include <oneapi/tbb/global_control.h>

#include "pipeline/insertion_removal.h"
#include "scene_fixture.h"

namespace tarvik::testing {
namespace {

// Smallest centre distance between two balls divided by the sum of their radii.
float closest_ratio(const Scene& s) {
  const auto poses = s.poses();
  std::vector<glm::vec2> c;
  for (uint32_t b : s.balls) c.push_back(poses[s.slot(b)].translation);
  std::sort(c.begin(), c.end(), [](glm::vec2 a, glm::vec2 b) { return a.x < b.x; });
  float best = 1e9f;
  const float reach = 2.0f * s.radius;
  for (std::size_t i = 0; i < c.size(); ++i)
    for (std::size_t j = i + 1; j < c.size() && c[j].x - c[i].x < reach; ++j)
      best = std::min(best, glm::length(c[j] - c[i]) / reach);
  return best;
}

std::vector<std::byte> host_bytes_of(const DeviceArray& a) {
  return std::vector<std::byte>(host_bytes(a), host_bytes(a) + byte_size(a));
}

bool all_finite(const Scene& s) {
  for (const rec::GpuPose& p : s.poses())
    if (!std::isfinite(p.translation.x) || !std::isfinite(p.translation.y) ||
        !std::isfinite(p.rotation.cos) || !std::isfinite(p.rotation.sin))
      return false;
  for (const rec::GpuVelocity& v : s.velocities())
    if (!std::isfinite(v.linear.x) || !std::isfinite(v.linear.y) || !std::isfinite(v.angular))
      return false;
  return true;
}

// Kinetic plus potential energy of the balls (gravity 9.81 down, unit density).
double energy(const Scene& s) {
  const auto poses = s.poses();
  const auto vels = s.velocities();
  const double mass = 3.14159265 * s.radius * s.radius;
  const double inertia = 0.5 * mass * s.radius * s.radius;
  double e = 0;
  for (uint32_t b : s.balls) {
    const uint32_t i = s.slot(b);
    const glm::vec2 v = vels[i].linear;
    e += 0.5 * mass * (double(v.x) * v.x + double(v.y) * v.y) +
         0.5 * inertia * double(vels[i].angular) * vels[i].angular + mass * 9.81 * poses[i].translation.y;
  }
  return e;
}

TEST(Scenes, OneBallComesToRestOnTheFloor) {
  Scene s(64);
  s.box(5.0f, 10.0f);
  s.ball({0.0f, 2.0f});
  for (int i = 0; i < 180; ++i) ASSERT_TRUE(s.step().ok());
  const uint32_t b = s.slot(s.balls[0]);
  const rec::GpuPose p = s.poses()[b];
  const rec::GpuVelocity v = s.velocities()[b];
  EXPECT_NEAR(p.translation.y, s.radius, 0.02f);
  EXPECT_NEAR(p.translation.x, 0.0f, 1e-3f);
  EXPECT_LT(glm::length(v.linear), 0.05f);
}

TEST(Scenes, PileOfTwoThousandBallsSettlesWithoutOverlap) {
  Scene s(4096);
  const float half = 20.0f;
  s.box(half, 80.0f);
  s.pile(2000, half, 0.9f);
  ASSERT_EQ(s.balls.size(), 2000u);
  for (int i = 0; i < 360; ++i) ASSERT_TRUE(s.step().ok()) << "step " << i;  // 6 s
  EXPECT_TRUE(all_finite(s));
  EXPECT_GE(closest_ratio(s), 0.9f);
  // At rest by 6 s, or within a second more: on several threads the contacts' order varies
  // from run to run, and once in a few dozen runs a ball wedged between the top row and a
  // wall is pushed out of its overlap at about that time and takes a few tenths of a second
  // to lie still again. A pile that keeps moving fails.
  auto fastest = [&] {
    float f = 0;
    for (uint32_t b : s.balls) f = std::max(f, glm::length(s.velocities()[s.slot(b)].linear));
    return f;
  };
  for (int i = 0; i < 60 && fastest() >= 0.1f; ++i) ASSERT_TRUE(s.step().ok());
  EXPECT_LT(fastest(), 0.1f);
  // Nothing left the box.
  for (uint32_t b : s.balls) {
    const glm::vec2 p = s.poses()[s.slot(b)].translation;
    ASSERT_GT(p.y, 0.0f);
    ASSERT_LT(std::abs(p.x), half);
  }
}

TEST(Scenes, NoEnergyGainWithoutRestitutionInAClosedBox) {
  Scene s(512);
  s.box(6.0f, 12.0f);
  uint32_t seed = 12345;
  auto rnd = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 10; ++col)
      s.ball({-5.0f + col * 1.1f, 1.0f + row * 1.2f}, {8.0f * (rnd() - 0.5f), 8.0f * (rnd() - 0.5f)});
  ASSERT_TRUE(s.step().ok());
  double previous = energy(s);
  const double start = previous;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(s.step().ok());
    const double e = energy(s);
    // Allow the solver's small position corrections, never a real gain.
    ASSERT_LE(e, previous + 0.01 * std::abs(start) + 0.5) << "step " << i;
    previous = std::min(previous, e) + (e > previous ? e - previous : 0.0);
  }
  EXPECT_LT(energy(s), start);
  EXPECT_TRUE(all_finite(s));
}

// Colliders that touch or overlap, as contact pairs (smaller slot first).
std::set<std::pair<uint32_t, uint32_t>> contacts(const Scene& s) {
  const RbdState& st = *s.world.state;
  const rec::GpuContactCounts n = host_span<rec::GpuContactCounts>(st.contact_counts)[0];
  std::set<std::pair<uint32_t, uint32_t>> out;
  auto m = host_span<rec::GpuContactManifold>(st.contact_manifolds);
  for (uint32_t i = 0; i < n.total; ++i)
    if (m[i].point_count > 0)
      out.insert({std::min(m[i].colliders.first, m[i].colliders.second),
                  std::max(m[i].colliders.first, m[i].colliders.second)});
  return out;
}

struct EnvUnset {
  ~EnvUnset() { unsetenv("TARVIK_DISABLE_BF"); }
};

TEST(Scenes, BruteForceAndHierarchyFindTheSameContactsAcrossTheThreshold) {
  EnvUnset guard;
  for (uint32_t colliders : {60u, 61u, 200u}) {
    SCOPED_TRACE(colliders);
    std::set<std::pair<uint32_t, uint32_t>> found[2];
    for (int disable_bf = 0; disable_bf < 2; ++disable_bf) {
      if (disable_bf) setenv("TARVIK_DISABLE_BF", "1", 1);
      else unsetenv("TARVIK_DISABLE_BF");
      Scene s(256);
      s.box(8.0f, 40.0f);
      s.pile(colliders - 4, 8.0f, 0.88f);  // touching neighbours on a hexagonal lattice
      ASSERT_EQ(s.balls.size() + 4, colliders);
      TimestampRecorder t;
      ASSERT_TRUE(s.step(&t).ok());
      const bool brute = t.passes[1].label == "[RBD] bf-find-pairs";
      EXPECT_EQ(brute, disable_bf == 0 && colliders <= 64);
      found[disable_bf] = contacts(s);
      EXPECT_GT(found[disable_bf].size(), colliders / 2);
    }
    EXPECT_EQ(found[0], found[1]);
  }
}

TEST(Scenes, PairAndColourCapacitiesGrowWhenTheSceneOutgrowsThem) {
  RbdConfig cfg = scene_config(8);
  cfg.initial_color_capacity = 1;
  Scene s(512, cfg);
  s.box(6.0f, 30.0f);
  s.pile(150, 6.0f, 0.88f);
  const uint32_t pairs0 = 8, colors0 = 1;
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(s.step().ok());
  const RbdState& st = *s.world.state;
  EXPECT_GT(st.pair_capacity, pairs0);
  EXPECT_GE(uint64_t{st.pair_capacity} * 4, uint64_t{st.last_readback_pair_count} * 5);
  EXPECT_GT(st.color_capacity, colors0);
  EXPECT_EQ(element_count(st.color_buckets), st.color_capacity + 3);
  EXPECT_EQ(st.color_index_uniforms.size(), st.color_capacity + 2);
  // Once the capacities caught up the pile behaves like any other.
  EXPECT_TRUE(all_finite(s));
  EXPECT_GE(closest_ratio(s), 0.9f);
}

TEST(Scenes, TwoEnvironmentsOfOneBatchEvolveAlike) {
  // Balls that touch only the floor: each one's fall depends on nothing that the order of
  // pairs could change, so both environments must end the same to rounding.
  for (uint32_t balls : {20u, 120u}) {  // brute force, then the hierarchy with two batches
    SCOPED_TRACE(balls);
    Scene s(0);  // no reserved capacity: a full build from both environments' sets
    s.world.environments.push_back(environment_bundle_new());
    s.world.collider_slots.emplace_back();
    s.world.env_sim_params.push_back(s.world.env_sim_params[0]);
    const float half = 0.5f * balls + 1.0f;
    for (uint32_t env = 0; env < 2; ++env) {
      Scene one(0);
      one.box(half, 10.0f);
      for (uint32_t i = 0; i < balls; ++i) one.ball({-half + 1.0f + i, 1.5f + 0.01f * i});
      for (const auto& slot : one.world.environments[0].colliders.arena.slots) {
        const r2::Collider& c = *slot.value;
        r2::RigidBody body = *r2::get_body(one.world.environments[0].bodies, c.parent->handle);
        body.colliders.clear();
        body.mass_properties = {};
        batched_world_insert_body(s.world, env, body, c);
      }
    }
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(s.step().ok());
    const RbdState& st = *s.world.state;
    ASSERT_EQ(st.env_count, 2u);
    ASSERT_EQ(st.num_active_bodies, balls + 4);
    const auto poses = sorvane::compute::array_read_as<rec::GpuPose>(st.body_poses);
    for (uint32_t i = 4; i < balls + 4; ++i) {
      const glm::vec2 a = poses[2 * i].translation, b = poses[2 * i + 1].translation;
      EXPECT_NEAR(a.y, s.radius, 0.02f) << i;
      EXPECT_LT(glm::length(a - b), 1e-4f) << i;
    }
    // The slot tables give environment 1's bodies the odd slots.
    EXPECT_EQ(s.world.collider_slots[1][5].gpu_index, 11u);
  }
}

// Constraints the colouring leaves uncoloured or in conflict go to the serial sweep. With
// too few colouring passes (none: every contact stays uncoloured; one) and no growth to add
// more, a stack must still stand as it does with a complete colouring: every contact keeps
// its impulse. (Shared colours themselves are caught kernel by kernel in the colouring
// tests.)
TEST(Scenes, AStackStandsTheSameWhenTheColouringLeavesConflicts) {
  auto stack = [](uint32_t colours) {
    RbdConfig cfg = scene_config();
    cfg.initial_color_capacity = colours;
    cfg.growth_mode = 0;
    cfg.use_readback_counts = false;
    auto s = std::make_unique<Scene>(64, cfg);
    s->box(0.5f, 10.0f);  // barely wider than a ball: the stack cannot topple
    for (int i = 0; i < 5; ++i) s->ball({0.0f, s->radius + 0.88f * i + 0.001f});
    for (int i = 0; i < 120; ++i) EXPECT_TRUE(s->step().ok());
    return s;
  };
  const auto settled = stack(8);
  const auto settled_poses = settled->poses();
  for (uint32_t colours : {0u, 1u}) {
    SCOPED_TRACE(colours);
    const auto s = stack(colours);
    EXPECT_EQ(s->world.state->color_capacity, colours);
    const auto poses = s->poses();
    const auto vels = s->velocities();
    for (std::size_t i = 0; i < s->balls.size(); ++i) {
      const uint32_t b = s->slot(s->balls[i]);
      EXPECT_NEAR(poses[b].translation.y, settled_poses[settled->slot(settled->balls[i])].translation.y,
                  0.01f);
      EXPECT_NEAR(poses[b].translation.y, s->radius * (1 + 2 * i), 0.03f);
      EXPECT_LT(glm::length(vels[b].linear), 0.05f);
    }
  }
}

// A row of `crates` flat crates on the floor (two-point contacts with it and each other)
// and `balls` balls stacked in rows of 13 above them (one-point contacts).
// Balls of the pile's size in a row high above it, x0, x0 + dx, ..., to push into a world
// as the program pushes painted particles.
struct DroppedBalls {
  std::vector<r2::RigidBody> bodies;
  std::vector<r2::Collider> colliders;
  std::vector<BodyAndCollider> pushed;
  DroppedBalls(int n, float x0, float dx) {
    for (int b = 0; b < n; ++b) {
      r2::RigidBodyBuilder bb;
      bb.translation = {x0 + dx * static_cast<float>(b), 25.0f};
      r2::ColliderBuilder cb;
      cb.shape = r2::ball(0.44f);
      cb.mass_setting = r2::with_density(1.0f);
      bodies.push_back(r2::build_body(bb));
      colliders.push_back(r2::build_collider(cb));
    }
    for (std::size_t b = 0; b < bodies.size(); ++b) pushed.push_back({&bodies[b], &colliders[b]});
  }
};

void crates_under_balls(Scene& s, uint32_t crates, uint32_t balls) {
  for (uint32_t b = 0; b < crates; ++b) {
    r2::RigidBodyBuilder bb;
    bb.translation = {-5.3f + 1.5f * static_cast<float>(b), 0.301f};
    r2::ColliderBuilder cb;
    cb.shape = r2::cuboid(0.7f, 0.3f);
    cb.mass_setting = r2::with_density(1.0f);
    batched_world_insert_body(s.world, 0, r2::build_body(bb), r2::build_collider(cb));
  }
  for (uint32_t b = 0; b < balls; ++b)
    s.ball({-5.5f + 0.9f * static_cast<float>(b % 13), 1.05f + 0.9f * static_cast<float>(b / 13)});
}

// On the CPU back end the warm start, reset and seed are one launch, the colouring stops
// after the first pass that colours nothing and leaves out the conflict mark when it can
// find nothing, the serial sweeps are left out when no constraint needs one, and the
// per-body launches, the solver's clean-up and the list offsets cover only the active
// bodies of the reserved room; on one worker thread (the order of every atomic then fixed)
// a scene must step bit for bit as it does with the GPU's launches. The cases cover a pile
// coloured from nothing and then mostly seeded, and too few colours, where the passes run
// out, the mark does find conflicts and the serial sweeps have work; a row of crates on the
// floor under the balls gives two-point contacts among the balls' one-point ones (the CPU
// form's sweeps take each constraint's point count from the colour buckets' order).
TEST(Scenes, TheCpuFormsOfTheLaunchesChangeNoBit) {
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  struct Case {
    uint32_t balls, colours, steps, crates;
  } cases[] = {{300, 8, 40, 0}, {150, 2, 30, 0}, {150, 0, 10, 0}, {100, 8, 40, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.balls << " balls, " << c.colours << " colours, " << c.crates
                                      << " crates");
    auto make = [&] {
      RbdConfig cfg = scene_config();
      cfg.initial_color_capacity = c.colours;
      cfg.growth_mode = 0;
      cfg.use_readback_counts = false;
      auto s = std::make_unique<Scene>(512, cfg);
      s->box(6.0f, 30.0f);
      if (c.crates == 0) {
        s->pile(c.balls, 6.0f, 0.88f);
        return s;
      }
      crates_under_balls(*s, c.crates, c.balls);
      return s;
    };
    // `switching` changes form every few steps: the warm start must carry over between the
    // forms' places for the last step's constraints.
    auto early = make(), every = make(), switching = make();
    ASSERT_TRUE(sync_rigid_body_state(every->world, every->backend).ok());
    every->world.state->launch_as_gpu = true;
    ASSERT_TRUE(sync_rigid_body_state(switching->world, switching->backend).ok());
    for (uint32_t i = 0; i < c.steps; ++i) {
      // Halfway, a few more balls drop in, pushed into the reserved room as the program
      // pushes painted particles: the new bodies' slots must look as the GPU's launches
      // leave them.
      if (i == c.steps / 2) {
        const DroppedBalls balls(6, -4.0f, 1.5f);
        for (Scene* w : {early.get(), every.get(), switching.get()})
          ASSERT_TRUE(rbd_state_push_bodies(*w->world.state, w->backend, balls.pushed).ok());
      }
      switching->world.state->launch_as_gpu = (i / 3) % 2 == 1;
      ASSERT_TRUE(early->step().ok());
      ASSERT_TRUE(every->step().ok());
      ASSERT_TRUE(switching->step().ok());
      const RbdState& a = *early->world.state;
      const RbdState& b = *every->world.state;
      ASSERT_EQ(host_bytes_of(a.body_poses), host_bytes_of(switching->world.state->body_poses))
          << "step " << i;
      ASSERT_EQ(host_bytes_of(a.body_velocities), host_bytes_of(switching->world.state->body_velocities))
          << "step " << i;
      ASSERT_EQ(host_bytes_of(a.body_poses), host_bytes_of(b.body_poses)) << "step " << i;
      ASSERT_EQ(host_bytes_of(a.body_velocities), host_bytes_of(b.body_velocities)) << "step " << i;
      // This step's colours, marks included, now lie in the previous half.
      ASSERT_EQ(host_bytes_of(a.prev_constraint_colors), host_bytes_of(b.prev_constraint_colors))
          << "step " << i;
      ASSERT_EQ(host_bytes_of(a.coloring_complete), host_bytes_of(b.coloring_complete)) << "step " << i;
    }
  }
}

// A one-point contact keeps its builder data in its constraint's record and its builder is
// never written, so no pass may read that builder. With every word of the builders NaN
// before each step, balls on a row of crates (one-point contacts among the crates'
// two-point ones) must step bit for bit as with clean builders, in the CPU forms (the
// sweeps that refresh as they go among them) and in the GPU's launches.
TEST(Scenes, NoPassReadsTheBuilderOfAOnePointContact) {
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  for (bool as_gpu : {false, true}) {
    SCOPED_TRACE(as_gpu ? "the GPU's launches" : "the CPU forms");
    auto make = [&] {
      auto s = std::make_unique<Scene>(256);
      s->box(6.0f, 30.0f);
      // Enough balls for more pairs than the fused sweeps take.
      crates_under_balls(*s, 8, 260);
      EXPECT_TRUE(sync_rigid_body_state(s->world, s->backend).ok());
      s->world.state->launch_as_gpu = as_gpu;
      return s;
    };
    auto clean = make(), poisoned = make();
    for (int i = 0; i < 30; ++i) {
      DeviceArray& builders = poisoned->world.state->constraint_builders;
      std::memset(host_bytes(builders), 0xFF, byte_size(builders));
      ASSERT_TRUE(clean->step().ok());
      ASSERT_TRUE(poisoned->step().ok());
      const RbdState& a = *clean->world.state;
      const RbdState& b = *poisoned->world.state;
      ASSERT_EQ(host_bytes_of(a.body_poses), host_bytes_of(b.body_poses)) << "step " << i;
      ASSERT_EQ(host_bytes_of(a.body_velocities), host_bytes_of(b.body_velocities)) << "step " << i;
    }
    EXPECT_TRUE(all_finite(*poisoned));
  }
}

// Every constraint with points is listed under the list slot of each of its bodies (a
// fixed body listed under itself has no list), each list in increasing constraint order,
// and the list ends follow one another: on one thread and when the CPU back end counts and
// lists the constraints in several shares at once. The pile makes enough contacts for
// several shares on two or more threads.
TEST(Scenes, EveryBodysConstraintListHoldsItsContactsInOrderOnAnyThreadCount) {
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Scene s(0);
    s.box(30.0f, 60.0f);
    s.pile(2400, 30.0f, 0.88f);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.step().ok());
    // The step's lists now lie in the previous halves, its constraints where
    // last_step_constraints says.
    const RbdState& st = *s.world.state;
    const uint32_t total = sorvane::compute::array_read_as<uint32_t>(st.contact_counts)[0];
    EXPECT_GE(total, 5000u);
    const auto constraints =
        sorvane::compute::array_read_as<rec::GpuContactConstraint>(last_step_constraints(st));
    const auto ends = sorvane::compute::array_read_as<uint32_t>(st.prev_body_constraint_offsets);
    const auto ids = sorvane::compute::array_read_as<uint32_t>(st.prev_body_constraint_ids);
    const auto list_map = sorvane::compute::array_read_as<uint32_t>(st.solver_body_ids);
    const auto mprops = sorvane::compute::array_read_as<rec::GpuMassProperties>(st.world_mprops);
    std::vector<std::vector<uint32_t>> want(ends.size());
    for (uint32_t i = 0; i < total; ++i) {
      if (constraints[i].point_count == 0) continue;
      for (uint32_t b : {constraints[i].body1, constraints[i].body2}) {
        const bool fixed = mprops[b].inv_mass == glm::vec2(0.0f);
        if (!fixed || list_map[b] != b) want[list_map[b]].push_back(i);
      }
    }
    // The slots in use: the ends past them are not the step's to write.
    const std::size_t used = std::min<std::size_t>(ends.size(), std::size_t{st.env_count} * st.num_active_bodies);
    uint32_t begin = 0;
    for (std::size_t r = 0; r < used; ++r) {
      ASSERT_GE(ends[r], begin) << r;
      ASSERT_EQ(std::vector<uint32_t>(ids.begin() + begin, ids.begin() + ends[r]), want[r]) << r;
      begin = ends[r];
    }
  }
}

// The solver's colour buckets and its list of constraints with points are made in
// shares on the pool, several per thread once the constraints are many: every colour's
// bucket must hold exactly that colour's constraints in increasing index order, and the
// list every constraint with points in increasing order, as one thread leaves them (the
// sweeps' order decides the bits). A pile with contacts enough for two shares a thread
// on two threads.
TEST(Scenes, ColourBucketsHoldTheirConstraintsInIndexOrderOnSeveralThreads) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Scene s(0);
    s.box(60.0f, 100.0f);
    s.pile(9000, 60.0f, 0.88f);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.step().ok());
    const RbdState& st = *s.world.state;
    const uint32_t total = sorvane::compute::array_read_as<uint32_t>(st.contact_counts)[0];
    EXPECT_GE(total, 2u * 2u * 4096u);
    const auto constraints =
        sorvane::compute::array_read_as<rec::GpuContactConstraint>(last_step_constraints(st));
    const auto colors = sorvane::compute::array_read_as<uint32_t>(st.prev_constraint_colors);
    const auto ends = sorvane::compute::array_read_as<uint32_t>(st.color_buckets);
    const auto sorted = sorvane::compute::array_read_as<uint32_t>(st.color_sorted_constraints);
    const auto with_points = sorvane::compute::array_read_as<uint32_t>(st.constraints_with_points);
    const uint32_t bucketed_end =
        sorvane::compute::array_read_as<rec::GpuStateCounts>(st.state_counts)[0].color_slots - 1;
    ASSERT_GT(bucketed_end, 2u);
    ASSERT_LE(bucketed_end, ends.size());
    std::vector<std::vector<uint32_t>> want(bucketed_end);
    std::vector<uint32_t> want_with_points;
    for (uint32_t i = 0; i < total; ++i) {
      if (colors[i] > 0 && colors[i] < bucketed_end) want[colors[i]].push_back(i);
      // A one-point constraint's index carries the mark that spares the update its count.
      if (constraints[i].point_count != 0)
        want_with_points.push_back(constraints[i].point_count == 1 ? i | 0x80000000u : i);
    }
    std::size_t bucketed = 0;
    for (uint32_t c = 1; c < bucketed_end; ++c) {
      SCOPED_TRACE(c);
      ASSERT_LE(ends[c - 1], ends[c]);
      ASSERT_LE(ends[c], sorted.size());
      EXPECT_EQ(std::vector<uint32_t>(sorted.begin() + ends[c - 1], sorted.begin() + ends[c]), want[c]);
      bucketed += want[c].size();
    }
    EXPECT_GT(bucketed, total / 2);
    ASSERT_EQ(with_points[0], want_with_points.size());
    EXPECT_EQ(std::vector<uint32_t>(with_points.begin() + 1, with_points.begin() + 1 + with_points[0]),
              want_with_points);
  }
}

// On several threads the CPU form's sweeps hand their last colours, when each is small,
// to one launch, which takes them colour after colour on one thread; each body meets its
// constraints in the order a launch per colour gives, so from one state and with one
// colouring the two forms must step to the same bits. A scene first settles on one thread
// (the same bits in every copy); then each step runs on four threads, where the colouring
// of new contacts may differ from run to run: a step whose colours differ between the
// copies says nothing more. In the few balls thrown about every colour is small (the run
// is the whole sweep); in the pile the first colours keep launches of their own.
// `count` balls in rows of `per_row` 0.9 apart from `first`, each thrown at up to 3 along
// either axis by the fixed sequence of `seed`: close-packed and moving, so that the order of
// their contacts tells in the bits.
void throw_balls(Scene& s, uint32_t count, uint32_t per_row, glm::vec2 first, uint32_t seed) {
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (uint32_t b = 0; b < count; ++b)
    s.ball({first.x + 0.9f * static_cast<float>(b % per_row), first.y + 0.9f * static_cast<float>(b / per_row)},
           {6.0f * (rnd() - 0.5f), 6.0f * (rnd() - 0.5f)});
}

// Two copies of a scene stepped `steps` times on one thread, where no form of a launch may
// part them: they must agree to the bit before the forms under test are compared.
void settle_alike_on_one_thread(Scene& a, Scene& b, int steps) {
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  for (int i = 0; i < steps; ++i) {
    ASSERT_TRUE(a.step().ok());
    ASSERT_TRUE(b.step().ok());
  }
  ASSERT_EQ(host_bytes_of(a.world.state->body_velocities), host_bytes_of(b.world.state->body_velocities));
}

TEST(Scenes, SmallColoursInOneLaunchGiveTheBitsOfALaunchPerColour) {
  struct Case {
    const char* what;
    bool thrown;
  } cases[] = {{"160 balls thrown about", true}, {"a pile of 1,200", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [&c] {
      auto s = std::make_unique<Scene>(0);
      if (!c.thrown) {
        s->box(10.0f, 80.0f);
        s->pile(1200, 10.0f, 0.88f);
        return s;
      }
      // Close-packed and thrown about, so that their contacts' order tells in the bits.
      s->box(8.0f, 60.0f);
      throw_balls(*s, 160, 16, {-7.0f, 1.0f}, 12345);
      return s;
    };
    auto launched = make(), in_one = make();
    ASSERT_NO_FATAL_FAILURE(settle_alike_on_one_thread(*launched, *in_one, 120));
    launched->world.state->small_colours_launched = true;
    // Both with a launch per colour, the form the run of small colours belongs to.
    launched->world.state->sweep_form = RbdState::SweepForm::joined;
    in_one->world.state->sweep_form = RbdState::SweepForm::joined;
    tbb::global_control four(tbb::global_control::max_allowed_parallelism, 4);
    int compared = 0;
    uint32_t first_in_run = 0;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(launched->step().ok());
      ASSERT_TRUE(in_one->step().ok());
      const RbdState& a = *launched->world.state;
      const RbdState& b = *in_one->world.state;
      first_in_run = std::max(first_in_run, sorvane::compute::array_read_as<uint32_t>(b.small_colour_run)[0]);
      if (host_bytes_of(a.prev_constraint_colors) != host_bytes_of(b.prev_constraint_colors)) break;
      ++compared;
      ASSERT_EQ(host_bytes_of(a.body_velocities), host_bytes_of(b.body_velocities)) << "step " << i;
      ASSERT_EQ(host_bytes_of(a.body_poses), host_bytes_of(b.body_poses)) << "step " << i;
    }
    EXPECT_GE(compared, 1);
    if (c.thrown) {
      EXPECT_EQ(first_in_run, 1u);
    } else {
      EXPECT_GT(first_in_run, 1u);
    }
  }
}

// On several threads the CPU form sweeps the colours as tasks, each started once the tasks
// before it on its bodies are done (the step's first sweep notes which those are); each
// body meets its constraints in colour order, so from one state and with one colouring the
// tasks must step to the bits of a launch per colour, joined before the next. As above, a
// scene first settles on one thread, then steps on four, and a step whose colours differ
// between the copies says nothing more. Balls thrown about (few contacts, tasks of a few
// constraints), a pile (long chains of waits down its columns) and a pile with balls
// dropped on it.
TEST(Scenes, ColourTasksGiveTheBitsOfALaunchPerColour) {
  struct Case {
    const char* what;
    uint32_t pile;
    uint32_t thrown;
  } cases[] = {{"160 balls thrown about", 0, 160}, {"a pile of 3,000", 3000, 0}, {"a pile with balls dropped on it", 1500, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [&c] {
      auto s = std::make_unique<Scene>(0);
      s->box(20.0f, 120.0f);
      if (c.pile != 0) s->pile(c.pile, 20.0f, 0.88f);
      throw_balls(*s, c.thrown, 32, {-15.0f, c.pile != 0 ? 60.0f : 1.0f}, 777);
      return s;
    };
    auto joined = make(), tasks = make();
    ASSERT_NO_FATAL_FAILURE(settle_alike_on_one_thread(*joined, *tasks, 60));
    joined->world.state->sweep_form = RbdState::SweepForm::joined;
    tasks->world.state->sweep_form = RbdState::SweepForm::tasks;
    tbb::global_control four(tbb::global_control::max_allowed_parallelism, 4);
    int compared = 0;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(joined->step().ok());
      ASSERT_TRUE(tasks->step().ok());
      const RbdState& a = *joined->world.state;
      const RbdState& b = *tasks->world.state;
      if (host_bytes_of(a.prev_constraint_colors) != host_bytes_of(b.prev_constraint_colors)) break;
      ++compared;
      ASSERT_EQ(host_bytes_of(a.body_velocities), host_bytes_of(b.body_velocities)) << "step " << i;
      ASSERT_EQ(host_bytes_of(a.body_poses), host_bytes_of(b.body_poses)) << "step " << i;
    }
    EXPECT_GE(compared, 1);
  }
}

// A body pushed into the reserved room between two steps has no constraints of the step
// before: the next step's warm-start transfer must find its previous list empty, its end
// and the one before it both at that step's total (the CPU back end leaves the ends past
// the slots in use unwritten until a step reads them). The previous step's ends are the
// current ones again once the next step has swapped them back.
TEST(Scenes, ABodyPushedIntoTheReservedRoomHasAnEmptyPreviousList) {
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  Scene s(256);
  s.box(6.0f, 30.0f);
  s.pile(120, 6.0f, 0.88f);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.step().ok());
  RbdState& st = *s.world.state;
  const uint32_t before = st.env_count * st.num_active_bodies;
  const uint32_t total = sorvane::compute::array_read_as<uint32_t>(st.prev_body_constraint_offsets)[before - 1];
  ASSERT_GT(total, 0u);
  const DroppedBalls balls(3, -3.0f, 3.0f);
  ASSERT_TRUE(rbd_state_push_bodies(st, s.backend, balls.pushed).ok());
  ASSERT_TRUE(s.step().ok());
  const auto ends = sorvane::compute::array_read_as<uint32_t>(st.body_constraint_offsets);
  const uint32_t after = st.env_count * st.num_active_bodies;
  ASSERT_GT(after, before);
  for (uint32_t r = before - 1; r < after; ++r) EXPECT_EQ(ends[r], total) << r;
}

// Velocities handed to a step (RbdState::velocities_to_write) are the ones its solver
// starts from, bit for bit as if written into the state before the step: on one thread,
// and on several, where the step writes them while its first region runs on the pool. The
// step forgets them once written. The balls fly apart, without contacts, so that several
// threads give the same bits from one start.
TEST(Scenes, VelocitiesHandedToAStepAreTheOnesItsSolverStartsFrom) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Scene written(0), handed(0);
    for (Scene* s : {&written, &handed}) {
      s->box(12.0f, 30.0f);
      for (int b = 0; b < 40; ++b) s->ball({-9.0f + 2.0f * (b % 10), 12.0f + 2.0f * (b / 10)});
      ASSERT_TRUE(s->step().ok());
    }
    for (int i = 0; i < 6; ++i) {
      // Each ball is pushed sideways, one way or the other, harder each step.
      std::vector<rec::GpuVelocity> kicked = written.velocities();
      for (std::size_t b = 0; b < written.balls.size(); ++b)
        kicked[written.slot(written.balls[b])].linear.x += (b % 2 == 0 ? 0.25f : -0.5f) * (i + 1);
      const auto count = static_cast<uint32_t>(kicked.size());
      array_write(written.backend, written.world.state->body_velocities, 0, kicked.data(), count);
      handed.world.state->velocities_to_write = {kicked.data(), count};
      ASSERT_TRUE(written.step().ok());
      ASSERT_TRUE(handed.step().ok());
      EXPECT_EQ(handed.world.state->velocities_to_write.data, nullptr);
      const auto pw = written.poses(), ph = handed.poses();
      const auto vw = written.velocities(), vh = handed.velocities();
      ASSERT_EQ(pw.size(), ph.size());
      ASSERT_EQ(vw.size(), vh.size());
      EXPECT_EQ(std::memcmp(pw.data(), ph.data(), pw.size() * sizeof pw[0]), 0) << "step " << i;
      EXPECT_EQ(std::memcmp(vw.data(), vh.data(), vw.size() * sizeof vw[0]), 0) << "step " << i;
    }
  }
}

// The pair search's threads take pair slots as they reach them; the pairs (and with them
// the contacts and constraints) must still come out in the order one thread finds them,
// whatever the thread count: a pile's first step from one start gives the same pair list.
// Each thread count runs twice, since two threads of a small pool may happen not to
// search at the same time.
TEST(Scenes, PairsFoundOnSeveralThreadsComeInTheOrderOneThreadFindsThem) {
  std::vector<rec::ColliderPair> one_thread;
  for (int threads : {1, 2, 2, 4, 4, 8}) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Scene s(0, scene_config(32768));  // room for every pair of the first step
    s.box(50.0f, 60.0f);
    s.pile(8000, 50.0f, 0.88f);
    ASSERT_TRUE(s.step().ok());
    const RbdState& st = *s.world.state;
    const uint32_t count = sorvane::compute::array_read_as<uint32_t>(st.pair_count)[0];
    ASSERT_GE(count, 15000u);
    ASSERT_LE(count, st.pair_capacity);
    auto pairs = sorvane::compute::array_read_as<rec::ColliderPair>(st.collision_pairs);
    pairs.resize(count);
    if (threads == 1) {
      one_thread = pairs;
      continue;
    }
    ASSERT_EQ(pairs.size(), one_thread.size());
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(pairs[i].first, one_thread[i].first) << i;
      ASSERT_EQ(pairs[i].second, one_thread[i].second) << i;
    }
  }
}

// Pairs of balls and cuboids are decided in closed form, and while a world holds no other
// shape the CPU back end leaves out the narrow phase's pass for the other pairs. A capsule
// (its pair with the floor takes that pass), built with the world or pushed later into a
// world of balls, must still come to rest on the floor.
TEST(Scenes, ACapsuleRestsOnTheFloorBuiltWithTheWorldOrPushedIntoIt) {
  for (bool pushed : {false, true}) {
    SCOPED_TRACE(pushed ? "pushed" : "built with the world");
    Scene s(64);
    s.box(6.0f, 20.0f);
    s.ball({-3.0f, s.radius});
    r2::RigidBodyBuilder bb;
    bb.translation = {1.0f, 2.0f};
    r2::ColliderBuilder cb;
    cb.shape = r2::capsule({-0.5f, 0.0f}, {0.5f, 0.0f}, 0.3f);
    cb.mass_setting = r2::with_density(1.0f);
    const r2::RigidBody body = r2::build_body(bb);
    const r2::Collider collider = r2::build_collider(cb);
    uint32_t slot = 0;
    if (pushed) {
      ASSERT_TRUE(s.step().ok());
      const BodyAndCollider one[] = {{&body, &collider}};
      ASSERT_TRUE(rbd_state_push_bodies(*s.world.state, s.backend, one).ok());
      slot = s.world.state->num_active_bodies - 1;
    } else {
      const uint32_t arena = batched_world_insert_body(s.world, 0, body, collider);
      ASSERT_TRUE(s.step().ok());  // builds the state, and with it the slot tables
      slot = s.slot(arena);
    }
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(s.step().ok());
    const rec::GpuPose p = s.poses()[slot];
    EXPECT_NEAR(p.translation.y, 0.3f, 0.05f);
    EXPECT_NEAR(p.translation.x, 1.0f, 0.05f);
  }
}

TEST(Scenes, AChainOfJointsHoldsItsLinksWhileItSwings) {
  Scene s(0);  // joints reach the device through a full build from the host sets
  s.wall({0.0f, 10.0f}, {0.2f, 0.2f});
  const float link = 1.5f;
  for (int i = 1; i <= 3; ++i) s.ball({link * i, 10.0f});
  EnvironmentBundle& env = s.world.environments[0];
  const auto handles = r2::body_handles(env.bodies);
  ASSERT_EQ(handles.size(), 4u);
  for (int i = 0; i < 3; ++i)
    r2::insert_impulse_joint(env.impulse_joints, handles[i], handles[i + 1],
                             r2::revolute_joint({i == 0 ? 0.0f : link / 2, 0.0f}, {-link / 2, 0.0f}));
  TimestampRecorder t;
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(s.step(i == 0 ? &t : nullptr).ok());
  const RbdState& st = *s.world.state;
  EXPECT_EQ(st.joint_constraints.max_joints_per_env, 3u);
  EXPECT_EQ(st.joint_constraints.joint_color_count, 2u);  // a chain needs two colours
  EXPECT_EQ(std::count(t.launches.begin(), t.launches.end(), KernelId::gpu_solve_joint_constraints),
            2 * 2 * 4);  // two colours, two solves per iteration, four iterations
  const auto p = s.poses();
  // The first ball hangs from the anchor, the others from their neighbour, and the chain
  // has swung down from the horizontal. Four iterations leave a swinging chain's links a
  // little soft, never loose.
  const glm::vec2 anchor = p[0].translation;
  EXPECT_NEAR(glm::length(p[1].translation - anchor), link / 2, 0.05f);
  EXPECT_NEAR(glm::length(p[2].translation - p[1].translation), link, 0.1f);
  EXPECT_NEAR(glm::length(p[3].translation - p[2].translation), link, 0.1f);
  EXPECT_LT(p[3].translation.y, 9.0f);
}

}  // namespace
}  // namespace tarvik::testing
