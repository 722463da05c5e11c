/*
 * Checks pick_particle with a table of small particle sets, each queried at the origin. The
 * expected result is the index of the nearest particle within reach, or nullopt.
 */
#include "app/particle_pick.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

std::vector<Particle> at(std::initializer_list<Vec2> points) {
  std::vector<Particle> out;
  for (Vec2 p : points) {
    Particle q;
    q.position = p;
    out.push_back(q);
  }
  return out;
}

TEST(ParticlePick, NearestWithinReachLaterWinsTies) {
  struct Case {
    std::vector<Particle> particles;
    std::optional<std::size_t> expected;
    const char* what;
  };
  // 0.6599 is picked and 0.67 is not, so the reach ends between them. In the tie row both
  // distances are 0.3 and index 1 wins.
  const Case cases[] = {
      {at({{0.5f, 0.0f}, {0.2f, 0.0f}, {0.3f, 0.0f}}), 1, "nearest"},
      {at({{0.0f, 0.3f}, {0.3f, 0.0f}}), 1, "equally near: the later"},
      {at({{0.6599f, 0.0f}}), 0, "just inside the reach"},
      {at({{0.67f, 0.0f}, {5.0f, 5.0f}}), std::nullopt, "none close enough"},
      {at({{NAN, 0.0f}}), std::nullopt, "a position that is not a number"},
      {{}, std::nullopt, "no particles"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_particle(c.particles, {0.0f, 0.0f}), c.expected) << c.what;
}

}  // namespace
}  // namespace sorvane
