// Bolt geometry: the hash and the branch generator are checked bit for bit against values
// computed independently in single precision; the guards, the ageing and the stroke sizes
// against the numbers a user sees.
#include "ui/lightning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvane {
namespace {

using Polyline = std::vector<glm::vec2>;

// Floats are compared for plain equality, so reordered arithmetic that moves one last bit fails
// here. The size checks are ASSERTs because the loops index both lists by the expected sizes; a
// mismatch leaves only this helper, and the calling test carries on.
void expect_same_bits(const std::vector<Polyline>& got, const std::vector<Polyline>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t b = 0; b < want.size(); ++b) {
    ASSERT_EQ(got[b].size(), want[b].size()) << "polyline " << b;
    for (size_t i = 0; i < want[b].size(); ++i) {
      EXPECT_EQ(got[b][i].x, want[b][i].x) << "polyline " << b << " point " << i;
      EXPECT_EQ(got[b][i].y, want[b][i].y) << "polyline " << b << " point " << i;
    }
  }
}

TEST(LightningHash, MatchesReferenceValues) {
  struct Case {
    uint32_t x;
    float unit;
  };
  // Hex literals name the exact single-precision value, with no decimal rounding. Input 0 must not
  // hash to 0.
  const Case cases[] = {
      {0u, 0x1.38f9ecp-3f},
      {1u, 0x1.77d65ep-1f},
      {12345u, 0x1.33585ap-1f},
      {0xFFFFFFFFu, 0x1.282d2ep-1f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lightning_unit_hash(c.x), c.unit) << c.x;
    // The signed hash stretches 0..1 to -1..1: input 0 gives about 0.153, hence about -0.694.
    EXPECT_EQ(lightning_signed_hash(c.x), 2.0f * c.unit - 1.0f) << c.x;
  }
}

TEST(PushLightningBolt, ReproducesReferenceShapesWithSubBranches) {
  std::vector<Polyline> branches;
  push_lightning_bolt(branches, {1.5f, -2.0f}, {0.3f, 1.0f}, 2.2f, 2, 7);
  // The main stroke comes first. The second polyline starts by repeating the main stroke's point
  // 1: a sub-branch is tied to its parent by an equal point, not by an index.
  expect_same_bits(branches, {
      {{0x1.8p+0f, -0x1p+1f}, {0x1.cee9e8p+0f, -0x1.8b6488p+0f}, {0x1.e07c68p+0f, -0x1.ff6318p-1f},
       {0x1.bb4352p+0f, -0x1.df9c9cp-2f}, {0x1.928b6p+0f, 0x1.dc2f2p-5f}},
      {{0x1.cee9e8p+0f, -0x1.8b6488p+0f}, {0x1.c9446p+0f, -0x1.4c48eap+0f}, {0x1.b45394p+0f, -0x1.107c3ep+0f},
       {0x1.8b9ed2p+0f, -0x1.bfdcc4p-1f}, {0x1.545a7cp+0f, -0x1.81e492p-1f}},
  });

  // A zero direction runs along +x; wrapping seed arithmetic near 2^32.
  branches.clear();
  push_lightning_bolt(branches, {0.0f, 0.0f}, {0.0f, 0.0f}, 1.0f, 2, 0xDEADBEEFu);
  expect_same_bits(branches, {
      {{0.0f, 0.0f}, {0x1.f9f914p-3f, -0x1.39509p-5f}, {0x1.fc3a5ep-2f, -0x1.d6d93cp-5f},
       {0x1.777d66p-1f, 0x1.66e648p-6f}, {0x1.ec4f98p-1f, 0x1.fc3e36p-4f}},
      {{0x1.fc3a5ep-2f, -0x1.d6d93cp-5f}, {0x1.186cfp-1f, 0x1.5cfad8p-5f}, {0x1.28fe94p-1f, 0x1.33e82cp-3f},
       {0x1.3b1df2p-1f, 0x1.074d96p-2f}, {0x1.605364p-1f, 0x1.5f3daep-2f}},
      {{0x1.777d66p-1f, 0x1.66e648p-6f}, {0x1.77cbe4p-1f, 0x1.134258p-3f}, {0x1.79ec56p-1f, 0x1.f98086p-3f},
       {0x1.8cd40cp-1f, 0x1.6991cp-2f}, {0x1.85a09cp-1f, 0x1.dbdd96p-2f}},
  });
}

TEST(PushLightningBolt, DirectionLengthDoesNotMatterAndZeroMeansPlusX) {
  std::vector<Polyline> unit, scaled, zero;
  // Seed, origin and length are the same in all three calls, so a difference in bits can only come
  // from how the direction is normalised.
  push_lightning_bolt(unit, {2.0f, 3.0f}, {1.0f, 0.0f}, 1.0f, 2, 42);
  push_lightning_bolt(scaled, {2.0f, 3.0f}, {250.0f, 0.0f}, 1.0f, 2, 42);
  push_lightning_bolt(zero, {2.0f, 3.0f}, {0.0f, 0.0f}, 1.0f, 2, 42);
  expect_same_bits(scaled, unit);
  expect_same_bits(zero, unit);
}

TEST(PushLightningBolt, LengthThresholdAndEqualSteps) {
  std::vector<Polyline> branches;
  // A length of exactly 0.05 is still too short and appends nothing, which leaves the vector empty
  // for the 0.06 call.
  push_lightning_bolt(branches, {0.0f, 0.0f}, {0.0f, 1.0f}, 0.05f, 2, 9);
  EXPECT_TRUE(branches.empty());

  push_lightning_bolt(branches, {0.0f, 0.0f}, {0.0f, 1.0f}, 0.06f, 2, 9);
  // Sub-branches would be 0.027 long, under the threshold, so only the main stroke is left.
  ASSERT_EQ(branches.size(), 1u);
  const Polyline& line = branches[0];
  ASSERT_EQ(line.size(), 5u);
  float total = 0.0f;
  // The bolt turns at its joints, but each of the four segments keeps a quarter of the length,
  // 0.06 / 4 = 0.015. Length is thus measured along the path, not straight from end to end.
  for (size_t i = 1; i < line.size(); ++i) {
    float step = std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
    EXPECT_NEAR(step, 0.015f, 1e-6f) << i;
    total += step;
  }
  EXPECT_NEAR(total, 0.06f, 1e-6f);
}

TEST(PushLightningBolt, SubBranchesStartAtInteriorJointsAndNeverBranchAgain) {
  // Seed 23 passes the branch test at all three joints; seed 2 at none.
  std::vector<Polyline> all, none;
  push_lightning_bolt(all, {0.0f, 0.0f}, {1.0f, 0.0f}, 1.0f, 2, 23);
  push_lightning_bolt(none, {0.0f, 0.0f}, {1.0f, 0.0f}, 1.0f, 2, 2);
  ASSERT_EQ(none.size(), 1u);
  ASSERT_EQ(all.size(), 4u);
  // Polyline b belongs to joint b only because all three joints branch here. Each sub-branch has
  // 0.45 of its parent's length.
  for (size_t b = 1; b < 4; ++b) {
    EXPECT_EQ(all[b][0], all[0][b]) << "branch " << b << " starts at joint " << b;
    float len = 0.0f;
    for (size_t i = 1; i < 5; ++i) len += std::hypot(all[b][i].x - all[b][i - 1].x, all[b][i].y - all[b][i - 1].y);
    EXPECT_NEAR(len, 0.45f, 1e-5f);
  }
  // Depth 1 gives the main stroke only, whatever the seed.
  std::vector<Polyline> flat;
  push_lightning_bolt(flat, {0.0f, 0.0f}, {1.0f, 0.0f}, 1.0f, 1, 23);
  EXPECT_EQ(flat.size(), 1u);
  // Depth only decides what is added after the main stroke; the stroke's own points stay equal bit
  // for bit.
  EXPECT_EQ(flat[0], all[0]);
}

TEST(PushLightningBolt, BranchListIsCappedAtTwentyFour) {
  const Polyline filler(5, glm::vec2(0.0f));
  struct Case {
    size_t existing;
    size_t after;
  };
  // Seed 23 would add four polylines given room.
  for (Case c : {Case{20, 24}, Case{23, 24}, Case{24, 24}, Case{30, 30}}) {
    std::vector<Polyline> branches(c.existing, filler);
    push_lightning_bolt(branches, {0.0f, 0.0f}, {1.0f, 0.0f}, 1.0f, 2, 23);
    EXPECT_EQ(branches.size(), c.after) << c.existing << " existing";
  }
}

TEST(LightningBolts, IntensityFadesWithRemainingLife) {
  // Remaining life is divided by 0.15 and clamped to 0..1: 0.075 gives half, 0.3 stays at 1, and
  // an expired bolt gives 0, not a negative value.
  EXPECT_FLOAT_EQ(lightning_intensity(0.075f), 0.5f);
  EXPECT_EQ(lightning_intensity(0.15f), 1.0f);
  EXPECT_EQ(lightning_intensity(0.3f), 1.0f);
  EXPECT_EQ(lightning_intensity(-0.01f), 0.0f);
}

TEST(LightningStrokes, WidthsFollowZoomWithFloors) {
  struct Case {
    float zoom;
    bool branch;
    float glow, core;
  };
  // At zoom 10 the core is 0.4 of the glow (2.2 of 5.5) and a branch's glow is 0.72 of the main
  // one (3.96). At zoom 1 both kinds sit on the same floors, 2 and 1.
  const Case cases[] = {
      {1.0f, false, 2.0f, 1.0f},   {10.0f, false, 5.5f, 2.2f},
      {1.0f, true, 2.0f, 1.0f},    {10.0f, true, 3.96f, 0.4f * 3.96f},
      // A NaN zoom keeps the floors instead of giving NaN widths.
      {std::numeric_limits<float>::quiet_NaN(), false, 2.0f, 1.0f},
      {std::numeric_limits<float>::quiet_NaN(), true, 2.0f, 1.0f},
  };
  for (const Case& c : cases) {
    LightningStroke s = c.branch ? lightning_branch_stroke(c.zoom, 1.0f) : lightning_main_stroke(c.zoom, 1.0f);
    EXPECT_FLOAT_EQ(s.glow_thickness, c.glow) << c.zoom << (c.branch ? " branch" : " main");
    EXPECT_FLOAT_EQ(s.core_thickness, c.core) << c.zoom << (c.branch ? " branch" : " main");
  }
  // Half intensity gives a main glow of 0.3 * 0.5 = 0.15. A branch takes a further 0.72: 0.108 for
  // the glow, 0.36 for the core.
  LightningStroke main = lightning_main_stroke(10.0f, 0.5f);
  LightningStroke branch = lightning_branch_stroke(10.0f, 0.5f);
  EXPECT_FLOAT_EQ(main.glow_alpha, 0.15f);
  EXPECT_FLOAT_EQ(main.core_alpha, 0.5f);
  EXPECT_FLOAT_EQ(branch.glow_alpha, 0.3f * 0.72f * 0.5f);
  EXPECT_FLOAT_EQ(branch.core_alpha, 0.72f * 0.5f);
}

}  // namespace
}  // namespace sorvane
