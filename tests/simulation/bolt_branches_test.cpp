// A discharge's bolt grown with the drawing side's branch generator: the two sides agree on
// the hash and the bolt keeps within its branch budget.
#include <gtest/gtest.h>

#include <cmath>

#include "simulation/bolt_shape.h"
#include "ui/lightning.h"

namespace sorvane {
namespace {

TEST(BoltBranches, DrawingSideHashIsTheBoltHash) {
  for (uint32_t n : {0u, 1u, 211u, 12345u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(bolt_hash(n), lightning_signed_hash(n)) << n;
  }
}

TEST(BoltBranches, LongZigzagPathStaysWithinTwentyFourBranches) {
  // Twelve long segments offer far more branch points than a bolt may hold.
  std::vector<Vec2> path;
  for (int i = 0; i <= 12; ++i) path.push_back({2.0f * i, i % 2 ? 1.5f : 0.0f});
  for (uint64_t source : {0ull, 7ull, 99ull}) {
    const LightningBolt bolt = shape_lightning_bolt(path, source, push_lightning_bolt);
    EXPECT_EQ(bolt.points.size(), 1u + 3u * 12u);
    EXPECT_EQ(bolt.branches.size(), BOLT_MAX_BRANCHES);
    for (const auto& polyline : bolt.branches) EXPECT_EQ(polyline.size(), 5u);
  }
}

TEST(BoltBranches, ShortPathGetsItsFallbackBranchFromTheGenerator) {
  // A source whose gated branches all fail: the one plain branch comes out as one polyline
  // from the middle of the first segment.
  uint32_t source = 0;
  auto gated_out = [](uint32_t s) {
    for (uint32_t l = 0; l < 3; ++l) {
      if (bolt_hash(s + 211u * l) >= -0.15f) return false;
    }
    return true;
  };
  while (!gated_out(source)) ++source;
  const Vec2 path[] = {{0, 0}, {4, 0}};
  const LightningBolt bolt = shape_lightning_bolt(path, source, push_lightning_bolt);
  ASSERT_EQ(bolt.branches.size(), 1u);
  const Vec2 start = bolt.branches[0][0];
  const Vec2 mid = 0.5f * (bolt.points[0] + bolt.points[1]);
  EXPECT_FLOAT_EQ(start.x, mid.x);
  EXPECT_FLOAT_EQ(start.y, mid.y);
}

}  // namespace
}  // namespace sorvane
