// Border rules on read-back bodies: wraparound, walled box and disc, and the write-back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge_fixture.h"
#include "rigid_bodies/body_borders.h"

namespace sorvane::testing {
namespace {

// The tests give a body a position and velocity in host arrays, run the border rules on them and
// compare both the arrays and the simulation state. The state is built with the particle at rest
// at the origin, so the two sides differ until a correction writes the arrays back. That
// difference is how the tests tell a written state from an untouched one. NaN stands for a
// coordinate the solver has lost.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

WorldBounds bounds_of(BorderMode mode, float hw, float hh, bool circular = false, bool infinite = false) {
  WorldBounds b;
  b.half_width = hw;
  b.half_height = hh;
  b.border_mode = mode;
  b.circular = circular;
  b.infinite = infinite;
  return b;
}

// One particle of `kind` whose body is read back at `position` with `velocity`.
struct OneBody {
  Bridge b;
  BodyArrays arrays;
  // Slots 0 to 3 belong to the wall bodies, so the single particle's body is slot 4 and the arrays
  // need five entries. The given position and velocity go into the arrays alone; the state keeps
  // the origin and zero velocity.
  OneBody(const WorldBounds& bounds, const char* kind, Vec2 position, Vec2 velocity) {
    b.bounds = bounds;
    b.add(kind, {0.0f, 0.0f});
    b.rebuild();
    arrays.poses.resize(5);
    arrays.velocities.resize(5);
    arrays.poses[4].position = position;
    arrays.velocities[4] = {velocity, 3.0f, 0};
  }
  // The particle list goes along because the kind decides the reaction: gas bounces, sand and
  // water stop. Body slot i belongs to particle i - 4.
  void apply() {
    apply_borders_to_bodies(b.backend, b.rbd, arrays.poses, arrays.velocities, b.world.particles, b.bounds);
  }
};

// Corrected bodies land 0.44 inside the border: 32 - 0.44 = 31.56 and 18 - 0.44 = 17.56. Wrapping
// shifts by twice that, so 31.7 - 63.12 = -31.42. A bounce keeps 0.96 of the speed across the
// wall, turning 2 into -1.92, and leaves the speed along it alone. In the disc the same holds
// along the radius, but only for gas moving outward. A lost coordinate becomes 0.
TEST(BodyBorders, MovedBodiesFollowTheBorderRule) {
  const WorldBounds wrap = bounds_of(BorderMode::wraparound, 32.0f, 18.0f);
  const WorldBounds box = bounds_of(BorderMode::wall, 32.0f, 18.0f);
  const WorldBounds disc = bounds_of(BorderMode::wall, 18.0f, 18.0f, true);
  const struct {
    const char* name;
    WorldBounds bounds;
    const char* kind;
    Vec2 at, v, want_at, want_v;
  } cases[] = {
      {"wrap past the right edge", wrap, "sand", {31.7f, 0.0f}, {2.0f, 1.0f}, {-31.42f, 0.0f}, {2.0f, 1.0f}},
      {"wrap far past the left edge", wrap, "sand", {-40.0f, 0.0f}, {2.0f, 1.0f}, {23.12f, 0.0f}, {2.0f, 1.0f}},
      {"wrap of a lost coordinate", wrap, "sand", {NaN, 1.0f}, {2.0f, 1.0f}, {0.0f, 1.0f}, {2.0f, 1.0f}},
      {"gas bounces off the right wall", box, "co2", {31.8f, 0.0f}, {2.0f, -1.0f}, {31.56f, 0.0f}, {-1.92f, -1.0f}},
      {"gas bounces off the left wall", box, "co2", {-31.8f, 0.0f}, {-2.0f, 0.5f}, {-31.56f, 0.0f}, {1.92f, 0.5f}},
      {"gas bounces off the floor", box, "co2", {0.0f, -17.9f}, {1.0f, -3.0f}, {0.0f, -17.56f}, {1.0f, 2.88f}},
      {"sand outside the box stops", box, "sand", {40.0f, -30.0f}, {2.0f, -1.0f}, {31.56f, -17.56f}, {0.0f, 0.0f}},
      {"sand just past the wall is put back", box, "sand", {32.1f, 0.0f}, {2.0f, -1.0f}, {31.56f, 0.0f}, {0.0f, 0.0f}},
      {"water below the floor is put back", box, "water", {-3.0f, -18.2f}, {0.5f, -4.0f}, {-3.0f, -17.56f}, {0.0f, 0.0f}},
      {"lost coordinate in the box", box, "sand", {NaN, 0.0f}, {2.0f, -1.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}},
      {"gas leaving the disc is reflected", disc, "co2", {20.0f, 0.0f}, {3.0f, 1.0f}, {17.56f, 0.0f}, {-2.88f, 1.0f}},
      {"gas entering the disc keeps its speed", disc, "co2", {20.0f, 0.0f}, {-3.0f, 1.0f}, {17.56f, 0.0f}, {-3.0f, 1.0f}},
      {"sand outside the disc stops", disc, "sand", {0.0f, -30.0f}, {3.0f, 1.0f}, {0.0f, -17.56f}, {0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneBody o(c.bounds, c.kind, c.at, c.v);
    o.apply();
    EXPECT_NEAR(o.arrays.poses[4].position.x, c.want_at.x, 1e-4f);
    EXPECT_NEAR(o.arrays.poses[4].position.y, c.want_at.y, 1e-4f);
    EXPECT_NEAR(o.arrays.velocities[4].linear.x, c.want_v.x, 1e-5f);
    EXPECT_NEAR(o.arrays.velocities[4].linear.y, c.want_v.y, 1e-5f);
    // This holds even in the cases where the linear velocity is set to zero.
    EXPECT_EQ(o.arrays.velocities[4].angular, 3.0f) << "spin is never touched";
    // Both whole arrays go back into the state.
    EXPECT_EQ(o.b.poses()[4].translation, o.arrays.poses[4].position);
    EXPECT_EQ(o.b.velocities()[4].linear, o.arrays.velocities[4].linear);
  }
}

// The margin is where a body is put back to, not where correction starts: sand at 31.61 is past
// 31.56 and still stays as it is.
TEST(BodyBorders, BodiesWithinTheRulesAndWorldsWithoutRulesAreLeftUnwritten) {
  const struct {
    const char* name;
    WorldBounds bounds;
    Vec2 at;
  } cases[] = {
      {"inside the box", bounds_of(BorderMode::wall, 32.0f, 18.0f), {31.5f, -17.5f}},
      // The wall bodies hold a grain at its own radius (0.4), inside the 0.44 margin.
      {"resting on the floor at its radius", bounds_of(BorderMode::wall, 32.0f, 18.0f), {5.0f, -17.6f}},
      {"in a corner within the margin", bounds_of(BorderMode::wall, 32.0f, 18.0f), {31.61f, -17.61f}},
      {"inside the wrap box", bounds_of(BorderMode::wraparound, 32.0f, 18.0f), {0.0f, 0.0f}},
      {"void border", bounds_of(BorderMode::void_border, 32.0f, 18.0f), {500.0f, 500.0f}},
      {"infinite canvas", bounds_of(BorderMode::wall, 32.0f, 18.0f, false, true), {500.0f, NaN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneBody o(c.bounds, "sand", c.at, {1.0f, 1.0f});
    o.apply();
    // Only x is compared, because the infinite canvas case has NaN for y and NaN never equals
    // itself.
    EXPECT_EQ(o.arrays.poses[4].position.x, c.at.x);
    EXPECT_EQ(o.arrays.velocities[4].linear, Vec2(1.0f, 1.0f));
    EXPECT_EQ(o.b.poses()[4].translation, Vec2(0.0f, 0.0f)) << "nothing written back";
    // For the case at the origin this is the check that counts: its position equals the state's
    // either way, but a write-back would have brought in the velocity (1, 1).
    EXPECT_EQ(o.b.velocities()[4].linear, Vec2(0.0f, 0.0f));
  }
}

// Slot 5 would belong to particle 1, which does not exist, so it has no kind to look up and takes
// the stopping rule. Had it been treated as the gas in slot 4, it would have bounced with -3.84 in
// x.
TEST(BodyBorders, StaticsAreNeverLookedAtAndBodiesWithoutParticleStop) {
  OneBody o(bounds_of(BorderMode::wall, 32.0f, 18.0f), "co2", {0.0f, 0.0f}, {0.0f, 0.0f});
  o.arrays.poses.resize(6);
  o.arrays.velocities.resize(6);
  o.arrays.poses[0].position = {100.0f, 100.0f};  // a static far outside
  o.arrays.poses[5].position = {50.0f, 0.0f};     // a body beyond the particle list
  o.arrays.velocities[5].linear = {4.0f, 4.0f};
  o.apply();
  EXPECT_EQ(o.arrays.poses[0].position, Vec2(100.0f, 100.0f));
  EXPECT_NEAR(o.arrays.poses[5].position.x, 31.56f, 1e-4f);
  EXPECT_EQ(o.arrays.velocities[5].linear, Vec2(0.0f, 0.0f));
}

}  // namespace
}  // namespace sorvane::testing
