// The bond list's close-up on the pool against the walk in order on one thread.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <functional>
#include <vector>

#include "simulation/bond_close_up.h"

namespace sorvane {
namespace {

struct CloseUpCase {
  const char* name;
  std::size_t bonds;
  std::size_t constrained;  // bonds with a constraint (the counted ones too)
  std::size_t unplaced;     // the last bonds: captured, not in the groups yet
  bool places_in_list_order;  // else spread over the groups
  std::function<bool(std::size_t)> drops;
  std::size_t stale_place = 0;  // a dropped bond whose lane another dropped bond held: 0 none
};

// A list with distinct bonds, constraints and lanes, marked by the case.
World list_for(const CloseUpCase& c) {
  World w;
  const std::size_t n = c.bonds;
  w.bond_kept.resize(n);
  w.bond_places.resize(n);
  w.bond_lanes.resize((n + 7) / 8);
  for (std::size_t i = 0; i < n; ++i) {
    w.bonds.push_back({i, i * 3 + 1, static_cast<uint8_t>(i % 7)});
    if (i < c.constrained) {
      w.bond_scratch.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i + 5),
                                static_cast<float>(i) * 0.25f, static_cast<uint8_t>(i % 2),
                                static_cast<uint8_t>(i % 3 == 0), static_cast<uint16_t>(i % 1000)});
    }
    // 7919 shares no factor with the sizes below: every bond its own lane.
    const std::size_t place = c.places_in_list_order ? i : (i * 7919) % n;
    w.bond_places[i] = i >= n - c.unplaced ? UNPLACED : static_cast<uint32_t>(place);
    w.bond_kept[i] = c.drops(i) ? 0 : static_cast<uint8_t>(1 + i % 3);
  }
  for (std::size_t g = 0; g < w.bond_lanes.size(); ++g) {
    BondLanes& l = w.bond_lanes[g];
    for (uint32_t j = 0; j < 8; ++j) {
      l.first_end[j] = static_cast<uint32_t>(g * 8 + j) * BODY_RECORD_BYTES;
      l.second_end[j] = static_cast<uint32_t>(g * 8 + j + 1) * BODY_RECORD_BYTES;
      l.rest[j] = static_cast<float>(g) + 0.125f * static_cast<float>(j);
    }
    l.first_held = static_cast<uint8_t>(g * 37);
    l.second_held = static_cast<uint8_t>(g * 91);
    l.own = 0xff;
  }
  if (c.stale_place != 0) {
    // Holds the lane of the first dropped bond before it, which that bond empties first.
    std::size_t before = c.stale_place;
    while (before-- > 0 && w.bond_kept[before] != 0) {
    }
    w.bond_places[c.stale_place] = w.bond_places[before];
  }
  return w;
}

TEST(BondCloseUp, PiecesOnThePoolGiveTheListOfTheWalkInOrder) {
  // Long lists (so the pool moves them) with breaks spread thin, in clusters, late in the
  // list so the last pieces' first bonds land far before them, whole pieces dropped, and so
  // many early that most bonds would go aside; constraints for all bonds or only for those placed before the
  // captured ones at the end; lanes spread or in list order, where whole groups lose every
  // lane; and a stale place, after which the places no longer match the groups.
  const std::vector<CloseUpCase> cases = {
      {"thin breaks", 297000, 297000, 0, false, [](std::size_t i) { return i % 211 == 35; }},
      // The constraints end among the first bonds of a piece (the sixth: pieces start at the
      // first dropped bond, 3), which land before its start.
      {"captured at the end", 150000, 3 + 5 * 8192 + 10, 150000 - (3 + 5 * 8192 + 10), false,
       [](std::size_t i) { return i % 97 == 3 || i == 145000; }},
      {"clusters", 120000, 120000, 0, true,
       [](std::size_t i) { return i % 10000 < 40 || (i > 50000 && i % 8192 == 8191); }},
      {"breaks late", 200000, 200000, 0, false,
       [](std::size_t i) { return i == 100 || (i >= 180000 && i < 190000 && i % 10 != 0); }},
      {"most break early", 100000, 100000, 0, false, [](std::size_t i) { return i < 50000 && i % 3 != 0; }},
      {"stale place", 90000, 90000, 0, false, [](std::size_t i) { return i % 500 == 7; }, 40007},
      {"the last pieces all drop", 120000, 120000, 0, true, [](std::size_t i) { return i == 10 || i >= 100000; }},
  };
  for (const CloseUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    World pooled = list_for(c);
    World serial = pooled;
    std::size_t first = 0;
    while (pooled.bond_kept[first] != 0) ++first;
    bool placed_pooled = true, placed_serial = true;
    KeptBonds kept_pooled, kept_serial;
    tbb::task_arena arena(4);
    arena.execute([&] { kept_pooled = close_up_bonds(pooled, first, c.constrained, c.constrained, placed_pooled); });
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      kept_serial = close_up_bonds(serial, first, c.constrained, c.constrained, placed_serial);
    }
    EXPECT_EQ(kept_pooled.all, kept_serial.all);
    EXPECT_EQ(kept_pooled.counted, kept_serial.counted);
    EXPECT_EQ(placed_pooled, placed_serial);
    EXPECT_EQ(placed_serial, c.stale_place == 0);
    ASSERT_EQ(pooled.bonds.size(), kept_serial.all);
    ASSERT_EQ(serial.bonds.size(), kept_serial.all);
    EXPECT_LT(kept_serial.all, c.bonds);
    for (std::size_t i = 0; i < kept_serial.all; ++i) {
      ASSERT_EQ(pooled.bonds[i].first, serial.bonds[i].first) << i;
      ASSERT_EQ(pooled.bonds[i].second, serial.bonds[i].second) << i;
      ASSERT_EQ(pooled.bonds[i].settle_steps, serial.bonds[i].settle_steps) << i;
    }
    // Past the kept ones, the constraints stay as they were.
    ASSERT_EQ(pooled.bond_scratch.size(), c.constrained);
    EXPECT_EQ(std::memcmp(pooled.bond_scratch.data(), serial.bond_scratch.data(),
                          c.constrained * sizeof(BondConstraint)),
              0);
    // Where the places no longer match, the groups are made afresh: neither is compared.
    if (!placed_serial) continue;
    EXPECT_EQ(std::memcmp(pooled.bond_places.data(), serial.bond_places.data(), kept_serial.all * sizeof(uint32_t)), 0);
    ASSERT_EQ(pooled.bond_lanes.size(), serial.bond_lanes.size());
    EXPECT_EQ(std::memcmp(pooled.bond_lanes.data(), serial.bond_lanes.data(),
                          serial.bond_lanes.size() * sizeof(BondLanes)),
              0);
  }
}

}  // namespace
}  // namespace sorvane
