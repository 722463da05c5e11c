// The batched state built empty with reserved capacity, bodies appended to it, the counts
// block, and the counter read-back with its growth, on the CPU back end (no kernel runs).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "pipeline/insertion_removal.h"
#include "pipeline/rbd_state.h"
#include "rigid2d/body.h"
#include "rigid2d/collider.h"

namespace tarvik {
namespace {

namespace r2 = sorvane::rigid2d;
namespace rec = tarvik_rbd_shaders2d;

// One builder for the configurations of all the tests below. The pair floor and the growth mode
// vary between tests, while the colour capacity stays at 8, from which the expected bucket counts
// follow.
RbdConfig config(uint32_t envs, uint32_t capacity, uint32_t min_pairs = 64, uint8_t mode = 1) {
  RbdConfig c;
  c.env_count = envs;
  c.capacity_per_env = capacity;
  c.min_pair_capacity = min_pairs;
  // Eight colours are expected to give 11 slots per environment, three more than the capacity; the
  // bucket counts 11 and 32 and the counts-block value 16 below rest on that offset.
  c.initial_color_capacity = 8;
  c.growth_mode = mode;
  c.use_readback_counts = true;
  return c;
}

// A body with one ball collider and no parent link: the collider's own mass counts.
struct Ball {
  // Both parts are held by value, because the append calls take pointers to them and something has
  // to own the objects meanwhile.
  r2::RigidBody body;
  r2::Collider collider;
};

Ball ball(glm::vec2 at, float radius, float mass, r2::BodyType type = r2::BodyType::dynamic) {
  r2::RigidBodyBuilder bb;
  bb.body_type = type;
  bb.translation = at;
  bb.linvel = {1.0f, -2.0f};
  r2::ColliderBuilder cb;
  cb.shape = r2::ball(radius);
  cb.mass_setting = r2::with_mass(mass);
  cb.friction = 0.3f;
  cb.restitution = 0.1f;
  cb.friction_combine_rule = r2::CombineRule::max;
  return {r2::build_body(bb), r2::build_collider(cb)};
}

// The result points into the elements of `balls`, so that vector must outlive it and must not be
// resized while it is in use.
std::vector<BodyAndCollider> refs(const std::vector<Ball>& balls) {
  std::vector<BodyAndCollider> out;
  for (const Ball& b : balls) out.push_back({&b.body, &b.collider});
  return out;
}

// Copies the array out as raw 32-bit words, so a comparison covers whole records bit for bit,
// including fields no test names, and the copy outlives a later replacement of the array.
std::vector<uint32_t> words_of(const DeviceArray& a) {
  auto s = host_span<uint32_t>(a);
  return {s.begin(), s.end()};
}

TEST(RbdStateWithCapacity, SizesFollowCapacityPairsAndColours) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 131072, 8192));
  // Slots follow the capacity and the remaining sizes follow the pair floor: 8192 pairs give 2 *
  // 8192 = 16384 manifolds and 2 * 16384 = 32768 constraint ids.
  EXPECT_EQ(element_count(s.body_poses), 131072u);
  EXPECT_EQ(element_count(s.collision_pairs), 8192u);
  EXPECT_EQ(element_count(s.contact_manifolds), 16384u);
  EXPECT_EQ(element_count(s.prev_constraint_builders), 16384u);
  EXPECT_EQ(element_count(s.body_constraint_ids), 32768u);
  EXPECT_EQ(element_count(s.color_buckets), 11u);
  EXPECT_EQ(element_count(s.shape_vertices), 1u);  // never empty: bound ranges must not be
  EXPECT_EQ(element_count(s.shape_indices), 3u);
  const rec::GpuStateCounts c = host_span<rec::GpuStateCounts>(s.state_counts)[0];
  EXPECT_EQ(c.env_count, 1u);
  EXPECT_EQ(c.capacity, 131072u);
  EXPECT_EQ(c.active_colliders, 0u);
  EXPECT_EQ(c.pair_capacity, 8192u);
  EXPECT_EQ(c.growth, 16384u);
  EXPECT_EQ(c.color_slots, 11u);
  EXPECT_EQ(s.solver_iterations, 4u);
  // The comparison is by bit pattern, so even the neighbouring float fails, which a tolerance
  // would let through.
  EXPECT_EQ(std::bit_cast<uint32_t>(s.host_sim_params.dt), 0x3B888889u);
  EXPECT_FALSE(s.all_static);

  RbdState two = rbd_state_with_capacity(cpu_backend(), config(2, 4));
  auto ids = host_span<rec::GpuColliderParent>(two.collider_parent_ids);
  // With two environments the slots interleave, so slot i belongs to local body i / 2: slot 5
  // names body 2. The two arrays checked after the loop hold the global index instead, so their
  // slot 5 holds 5.
  const uint32_t expect_body[] = {0, 0, 1, 1, 2, 2, 3, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ids[i].body, expect_body[i]);
  EXPECT_EQ(host_span<uint32_t>(two.collider_parents)[5], 5u);
  EXPECT_EQ(host_span<uint32_t>(two.solver_body_ids)[7], 7u);
}

TEST(RbdStateAppend, RecordsOfADynamicBallWithItsOwnMass) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(2, 8));
  // Starts from true so that the append has to clear the flag when it meets a dynamic body.
  s.all_static = true;
  std::vector<Ball> one = {ball({2.0f, 3.0f}, 0.5f, 2.0f)};
  // One body given for local slot 3 is written once per environment, at 3 * 2 + 0 = 6 and 3 * 2 +
  // 1 = 7.
  ASSERT_TRUE(rbd_state_append_bodies(s, cpu_backend(), 3, refs(one)).ok());
  EXPECT_FALSE(s.all_static);
  for (uint32_t slot : {6u, 7u}) {  // local slot 3 of both environments
    const rec::GpuMassProperties m = host_span<rec::GpuMassProperties>(s.local_mprops)[slot];
    EXPECT_FLOAT_EQ(m.inv_mass.x, 0.5f);
    EXPECT_FLOAT_EQ(m.inv_mass.y, 0.5f);
    // A disc has inertia m * r * r / 2 = 2 * 0.25 / 2 = 0.25, so the inverse is 4. The mass of 2
    // likewise gives 0.5 on both axes.
    EXPECT_FLOAT_EQ(m.inv_inertia, 2.0f / (2.0f * 0.25f));
    const rec::GpuMassProperties w = host_span<rec::GpuMassProperties>(s.world_mprops)[slot];
    // The collider sits at the body's origin, so the world centre of mass equals the body's
    // translation.
    EXPECT_EQ(w.com, glm::vec2(2.0f, 3.0f));
    EXPECT_EQ(host_span<uint32_t>(s.collider_parents)[slot], slot);
    // The body id is local to the environment, so both slots hold 3, whereas `collider_parents`
    // above holds the global slot, 6 or 7.
    EXPECT_EQ(host_span<rec::GpuColliderParent>(s.collider_parent_ids)[slot].body, 3u);
    const rec::GpuShape sh = host_span<rec::GpuShape>(s.collider_shapes)[slot];
    EXPECT_FLOAT_EQ(sh.a.x, 0.5f);
    EXPECT_EQ(std::bit_cast<uint32_t>(sh.a.w), rec::SHAPE_BALL);
    const rec::GpuColliderMaterial mat = host_span<rec::GpuColliderMaterial>(s.collider_materials)[slot];
    EXPECT_EQ(mat.friction_combine_rule, 3u);
    EXPECT_EQ(host_span<rec::GpuVelocity>(s.body_velocities)[slot].linear, glm::vec2(1.0f, -2.0f));
  }
  // Neighbouring slots keep their defaults and the counts do not move.
  EXPECT_EQ(host_span<uint32_t>(s.collider_parents)[5], 5u);
  // Appending at a given slot leaves the active counts to the caller; `rbd_state_push_bodies` is
  // the call that advances them.
  EXPECT_EQ(s.num_active_colliders, 0u);
}

TEST(RbdStateAppend, FixedBodyGetsNoMassAndLeavesAllStaticAlone) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 4));
  s.all_static = true;
  // The collider asks for a mass of 3, yet a fixed body must end with zero inverse mass and
  // inertia, which the solver reads as immovable. Its centre of mass is still placed in the world.
  std::vector<Ball> wall = {ball({5.0f, 1.0f}, 1.0f, 3.0f, r2::BodyType::fixed)};
  ASSERT_TRUE(rbd_state_append_bodies(s, cpu_backend(), 0, refs(wall)).ok());
  EXPECT_TRUE(s.all_static);
  const rec::GpuMassProperties w = host_span<rec::GpuMassProperties>(s.world_mprops)[0];
  EXPECT_EQ(w.inv_mass, glm::vec2(0.0f, 0.0f));
  EXPECT_EQ(w.inv_inertia, 0.0f);
  EXPECT_EQ(w.com, glm::vec2(5.0f, 1.0f));
}

TEST(RbdStateAppend, SeveralCallsGiveTheSameRecordsAsOne) {
  std::vector<Ball> balls;
  // Bodies 0, 3 and 6 are fixed and the masses and positions differ, so a record written to the
  // wrong slot shows up in the comparison.
  for (int i = 0; i < 7; ++i)
    balls.push_back(ball({0.9f * i, 0.1f * i}, 0.44f, 1.0f + i, i % 3 == 0 ? r2::BodyType::fixed
                                                                          : r2::BodyType::dynamic));
  const std::vector<BodyAndCollider> all = refs(balls);
  RbdState once = rbd_state_with_capacity(cpu_backend(), config(2, 10));
  RbdState parts = rbd_state_with_capacity(cpu_backend(), config(2, 10));
  ASSERT_TRUE(rbd_state_push_bodies(once, cpu_backend(), all).ok());
  const std::span<const BodyAndCollider> a(all);
  // Chunks of 1, 0, 4 and 2 bodies add up to the seven of the single call. They must land from
  // slots 0, 1, 1 and 5, and the empty one has to succeed without moving the counts.
  for (auto chunk : {a.subspan(0, 1), a.subspan(1, 0), a.subspan(1, 4), a.subspan(5, 2)})
    ASSERT_TRUE(rbd_state_push_bodies(parts, cpu_backend(), chunk).ok());
  EXPECT_EQ(parts.num_active_colliders, 7u);
  EXPECT_EQ(parts.num_active_bodies, 7u);
  // The arrays are compared over their full length, so the unused local slots 7 to 9 of both
  // environments must also agree.
  for (auto member : {&RbdState::body_poses, &RbdState::solver_poses, &RbdState::local_mprops,
                      &RbdState::world_mprops, &RbdState::body_velocities,
                      &RbdState::collider_shapes, &RbdState::collider_local_poses,
                      &RbdState::collider_parents, &RbdState::collider_world_poses,
                      &RbdState::collision_groups, &RbdState::collider_parent_ids,
                      &RbdState::collider_materials, &RbdState::state_counts})
    EXPECT_EQ(words_of(once.*member), words_of(parts.*member));
  EXPECT_EQ(host_span<rec::GpuStateCounts>(parts.state_counts)[0].active_bodies, 7u);
}

TEST(RbdStateWithCapacityDeathTest, LengthsPastThirtyTwoBitsStop) {
  // 2 * 0x80000000 is 2^32, which would wrap to a length of 0 in 32 bits.
  EXPECT_DEATH((void)rbd_state_with_capacity(cpu_backend(), config(2, 0x80000000u)),
               "rigid-body state too large");
  // Here the slots are few but the constraint ids are too many: four per pair makes 4 * 0x40000000
  // = 2^32.
  EXPECT_DEATH((void)rbd_state_with_capacity(cpu_backend(), config(1, 4, 0x40000000u)),
               "rigid-body state too large");
}

TEST(RbdStateAppendDeathTest, BrokenInvariantsStop) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 2));
  std::vector<Ball> three = {ball({0, 0}, 1, 1), ball({1, 0}, 1, 1), ball({2, 0}, 1, 1)};
  // The statement of a death test runs in a child process, so `s` is unchanged here for the checks
  // that follow.
  EXPECT_DEATH((void)rbd_state_push_bodies(s, cpu_backend(), refs(three)),
               "rbd batch capacity \\(2\\) exceeded");
  Ball seg = ball({0, 0}, 1, 1);
  // Only the shape is swapped, so the stop comes from the shape conversion and not from the
  // capacity, since slot 0 is within range.
  seg.collider.shape = r2::segment({0, 0}, {1, 0});
  std::vector<BodyAndCollider> one = {{&seg.body, &seg.collider}};
  EXPECT_DEATH((void)rbd_state_append_bodies(s, cpu_backend(), 0, one), "Unsupported shape");
  Ball poly = ball({0, 0}, 1, 1);
  const glm::vec2 pts[] = {{0, 0}, {1, 0}, {0, 1}};
  // A hull carries its own vertex list, which the append has no room for, so it is refused with a
  // message different from that of the segment.
  poly.collider.shape = *r2::convex_hull(pts);
  one = {{&poly.body, &poly.collider}};
  EXPECT_DEATH((void)rbd_state_append_bodies(s, cpu_backend(), 0, one),
               "supports primitive \\(vertex-less\\) colliders only");
}

TEST(RbdStateParams, GravityAndCountsBlock) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 4));
  const void* before = s.gravity.host.data();
  set_gravity(s, cpu_backend(), 0.0f, 0.0f, 0.0f);
  EXPECT_NE(s.gravity.host.data(), before);  // always a new array
  // Comparing words also tells the zeros apart by sign: a negated 0.0f would read 0x80000000 and
  // fail.
  EXPECT_EQ(words_of(s.gravity), (std::vector<uint32_t>{0, 0, 0, 0}));
  // The host fields are changed directly, and nothing reaches the counts block until
  // `upload_params` writes it.
  s.color_capacity = 8;
  s.num_active_bodies = 3;
  upload_params(s, cpu_backend());
  const auto w = words_of(s.state_counts);
  // The block is checked by word position, so moving a field in the record breaks this test even
  // if the host code still compiles.
  EXPECT_EQ(w[3], 3u);
  EXPECT_EQ(w[20], 11u);
  for (int i = 7; i <= 19; ++i) EXPECT_EQ(w[i], 0u);
  EXPECT_EQ(w[21], 0u);
  EXPECT_EQ(w[22], 0u);
}

// Counter values as a step would leave them, then one read-back call.
void set_counters(RbdState& s, uint32_t pairs, uint32_t deferred, uint32_t colors) {
  host_span<uint32_t>(s.pair_count)[0] = pairs;
  host_span<uint32_t>(s.deferred_count)[0] = deferred;
  host_span<uint32_t>(s.coloring_complete)[0] = colors;
}

TEST(ReadBackAndGrow, CountersOfOneCallDriveTheGrowthOfTheNext) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 16, 100));
  set_counters(s, 90, 0, 1);
  // The first call finds no read-back under way and starts one, which captures the 90 pairs; the
  // CPU back end has it ready at once.
  ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());  // nothing examined yet
  EXPECT_EQ(s.pair_capacity, 100u);
  EXPECT_EQ(s.readback.pending, PendingReadback::Ready);
  set_counters(s, 0, 0, 1);  // the next step's counts only matter one call later
  ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());
  // 90 pairs still fit in 100, but the capacity grows to 1.5 * 90 = 135. Constraints follow at 2 *
  // 135 = 270 and constraint ids at 2 * 270 = 540.
  EXPECT_EQ(s.pair_capacity, 135u);
  EXPECT_EQ(s.constraint_capacity, 270u);
  // 90 and not 0 shows that this call used the values captured by the call before it, not the
  // counters as they stand now.
  EXPECT_EQ(s.last_readback_pair_count, 90u);
  EXPECT_EQ(element_count(s.collision_pairs), 135u);
  EXPECT_EQ(element_count(s.body_constraint_ids), 540u);
  // This array is sized by collider slots, 16 * 1, so pair growth leaves its length alone.
  EXPECT_EQ(element_count(s.prev_body_constraint_offsets), 16u);
  EXPECT_EQ(element_count(s.narrow_phase.sort_keys), 135u);
  // On the CPU the deferred order waits for a step that can defer pairs.
  EXPECT_LE(element_count(s.narrow_phase.deferred_order), 1u);
  EXPECT_EQ(host_span<rec::GpuStateCounts>(s.state_counts)[0].pair_capacity, 135u);
}

TEST(ReadBackAndGrow, UnsettledOrOverflowingColouringGrowsTheColours) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(2, 16, 100));
  set_counters(s, 0, 0, 12);  // settled, but colour 12 lies past the nine swept
  ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());
  ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());
  // Colour 12 needs a capacity of 13. That makes 13 + 3 = 16 slots per environment, and 2 * 16 =
  // 32 buckets.
  EXPECT_EQ(s.color_capacity, 13u);
  EXPECT_EQ(element_count(s.color_buckets), 32u);
  EXPECT_EQ(host_span<rec::GpuStateCounts>(s.state_counts)[0].color_slots, 16u);
}

TEST(ReadBackAndGrow, ALostReadBackGrowsNothing) {
  for (MapOutcome lost : {MapOutcome::Failed, MapOutcome::ChannelClosed}) {
    RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 16, 100, 2));
    // Only the host field changes and the arrays keep their size, which is enough to see whether
    // the call would alter the capacity.
    s.pair_capacity = 400;  // above the floor: zeros would shrink it
    s.readback.pending = PendingReadback::Waiting;
    s.readback.outcome = lost;
    ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());
    EXPECT_EQ(s.pair_capacity, 400u);
    EXPECT_EQ(s.color_capacity, 8u);
    EXPECT_EQ(s.readback.pending, PendingReadback::Ready);  // a new one has started
  }
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 16, 100));
  s.readback.pending = PendingReadback::Waiting;  // not arrived: look again next call
  ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());
  EXPECT_EQ(s.readback.pending, PendingReadback::Waiting);
}

TEST(ReadBackAndGrow, ShrinkModeLeavesArraysAtTheFloorAlone) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 16, 100, 2));
  set_counters(s, 10, 0, 1);
  const void* pairs = s.collision_pairs.host.data();
  // The first call starts a read-back, and the later two each examine one that reports 10 pairs,
  // far under the floor of 100.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());
  EXPECT_EQ(s.pair_capacity, 100u);
  // The address is compared because a reallocation to the same length would not show in the
  // capacity.
  EXPECT_EQ(s.collision_pairs.host.data(), pairs);
}

TEST(ReadBackAndGrow, CapacityPastThirtyTwoBitLengthsIsCappedAndReported) {
  RbdState s = rbd_state_with_capacity(cpu_backend(), config(1, 4, 1));
  // Grow from the cap's neighbourhood without allocating the cap: pretend the state is
  // already there and the count asks for more.
  s.pair_capacity = 0x3FFFFFFFu;
  // The count lies far beyond the cap of 0x3FFFFFFF, the largest pair capacity whose constraint
  // ids fit: 4 * 0x3FFFFFFF = 0xFFFFFFFC, while one pair more gives 2^32.
  set_counters(s, 0xFFFFFFF0u, 0, 1);
  ASSERT_TRUE(read_back_and_grow(cpu_backend(), s).ok());
  sorvane::Status st = read_back_and_grow(cpu_backend(), s);
  // Running into the limit during growth is reported through the status, unlike the oversized
  // configuration above, which stops the process.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("pair capacity limit"), std::string::npos);
  EXPECT_EQ(s.pair_capacity, 0x3FFFFFFFu);
}

}  // namespace
}  // namespace tarvik
