// The pair set: sealing sorts and drops repeats exactly as a full sort would, and a
// membership test through the row index agrees with a search of the whole array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "simulation/contact_rows.h"
#include "simulation/particle.h"
#include "simulation/pair_set.h"

namespace sorvane {
namespace {

TEST(PairSet, SealMatchesAFullSortAndRowsAnswerMembership) {
  const struct {
    const char* name;
    std::size_t pairs;
    uint64_t particles;
  } cases[] = {
      {"empty", 0, 10},
      {"one", 1, 10},
      {"dense with repeats", 3000, 40},  // long rows, many repeats
      {"sparse", 2000, 100000},
  };
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairSet s;
    std::vector<ParticlePair> want;
    for (std::size_t k = 0; k < c.pairs; ++k) {
      const auto a = static_cast<uint32_t>(rng() % c.particles);
      const auto b = static_cast<uint32_t>(rng() % c.particles);
      // Wall contacts pair a particle with the largest index.
      const ParticlePair p = k % 17 == 0 ? ParticlePair{a, WALL_PARTNER}
                                         : ParticlePair{std::min(a, b), std::max(a, b)};
      pair_set_add(s, p);
      want.push_back(p);
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    pair_set_seal(s);
    EXPECT_EQ(s.pairs, want);
    for (std::size_t k = 0; k < 4000; ++k) {
      const auto a = static_cast<uint32_t>(rng() % (c.particles + 5));
      const auto b = static_cast<uint32_t>(rng() % (c.particles + 5));
      const ParticlePair p{std::min(a, b), k % 9 == 0 ? WALL_PARTNER : std::max(a, b)};
      EXPECT_EQ(pair_set_contains(s, p), std::binary_search(want.begin(), want.end(), p));
    }
    for (const ParticlePair& p : want) EXPECT_TRUE(pair_set_contains(s, p));

    // Keeping a part reseals: what is left is still found, what went is not.
    pair_set_retain(s, [](const ParticlePair& p) { return p.lower % 2 == 0; });
    for (const ParticlePair& p : want) EXPECT_EQ(pair_set_contains(s, p), p.lower % 2 == 0);
    // A cleared set holds nothing, and a set refilled after a seal is searched whole.
    pair_set_clear(s);
    EXPECT_FALSE(pair_set_contains(s, {0, 1}));
    pair_set_add(s, {3, 4});
    EXPECT_TRUE(pair_set_contains(s, {3, 4}));
  }
}

// The impact-heat pass writes its set sealed (pairs in order, rows for every particle);
// keeping a part of it must index what is left without a seal's scratch copy of the pairs.
TEST(PairSet, KeepingPartOfASealedSetIndexesItInPlace) {
  PairSet s;
  s.pairs = {{0, 2}, {0, 5}, {1, WALL_PARTNER}, {2, 3}, {2, 4}, {2, WALL_PARTNER}, {6, 7}};
  s.rows = {0, 2, 3, 6, 6, 6, 6, 7, 7};  // eight particles
  pair_set_retain(s, [](const ParticlePair& p) { return p.higher != 3 && p.lower != 6; });
  EXPECT_EQ(s.spare.capacity(), 0u);
  const std::vector<ParticlePair> left = {{0, 2}, {0, 5}, {1, WALL_PARTNER}, {2, 4}, {2, WALL_PARTNER}};
  EXPECT_EQ(s.pairs, left);
  for (uint32_t a = 0; a < 9; ++a) {
    for (uint32_t b : {2u, 3u, 4u, 5u, 7u, WALL_PARTNER}) {
      const ParticlePair p{a, b};
      EXPECT_EQ(pair_set_contains(s, p), std::find(left.begin(), left.end(), p) != left.end())
          << a << " " << b;
    }
  }
  // Keeping nothing leaves an empty sealed set.
  pair_set_retain(s, [](const ParticlePair&) { return false; });
  EXPECT_FALSE(pair_set_contains(s, {0, 2}));
  EXPECT_EQ(s.spare.capacity(), 0u);
}

TEST(ContactRows, AContactIsFoundFromEitherParticleUntilItsParticleIsDropped) {
  ContactRows r;
  // Particle 1 found 4 and 0 (a finder may list a lower partner), particle 3 found 2.
  const ParticlePair found[] = {{1, 4}, {1, 0}, {3, 2}};
  contact_rows_from_pairs(r, 5, found);
  EXPECT_EQ(contact_rows_count(r), 3u);
  for (const ParticlePair& p : found) {
    EXPECT_TRUE(contact_rows_contains(r, p.lower, p.higher));
    EXPECT_TRUE(contact_rows_contains(r, p.higher, p.lower));
  }
  EXPECT_FALSE(contact_rows_contains(r, 0, 4));
  EXPECT_FALSE(contact_rows_contains(r, 2, 4));
  EXPECT_FALSE(contact_rows_contains(r, 9, 1)) << "beyond the rows";
  contact_rows_retain(r, [](uint64_t finder, uint64_t partner) { return finder != 4 && partner != 4; });
  EXPECT_FALSE(contact_rows_contains(r, 1, 4));
  EXPECT_TRUE(contact_rows_contains(r, 0, 1));
  EXPECT_TRUE(contact_rows_contains(r, 2, 3));
  EXPECT_EQ(contact_rows_count(r), 2u);
  contact_rows_clear(r);
  EXPECT_FALSE(contact_rows_contains(r, 0, 1));
}

}  // namespace
}  // namespace sorvane
