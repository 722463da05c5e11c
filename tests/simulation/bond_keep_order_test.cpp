// The order in which the step's break test takes a piece of the bond list.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "simulation/bond_keep_order.h"

namespace sorvane {
namespace {

// A mesh listed row after row, as captured: each particle's bonds to its right and to the
// two above it.
std::vector<Bond> mesh_rows(uint32_t columns, uint32_t rows) {
  std::vector<Bond> bonds;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      const uint64_t p = r * columns + c;
      if (r + 1 < rows) bonds.push_back({p, p + columns, 0});
      if (c + 1 < columns) bonds.push_back({p, p + 1, 0});
      if (r + 1 < rows && c + 1 < columns) bonds.push_back({p, p + columns + 1, 0});
    }
  }
  return bonds;
}

struct OrderCheck {
  bool takes_each_once = true;
  bool bodies_in_list_order = true;
  std::size_t out_of_list_order = 0;  // bonds taken after a bond listed later
};

// Whether `order` takes every bond once, and each body (ends below `limit`) meets its bonds
// in list order.
OrderCheck check(const std::vector<Bond>& bonds, std::size_t limit, const std::vector<uint16_t>& order) {
  OrderCheck result;
  std::vector<uint8_t> taken(bonds.size(), 0);
  std::vector<int64_t> last(limit, -1);
  int64_t latest = -1;
  for (const uint16_t k : order) {
    if (k >= bonds.size() || taken[k]) {
      result.takes_each_once = false;
      continue;
    }
    taken[k] = 1;
    if (k < latest) ++result.out_of_list_order;
    latest = std::max<int64_t>(latest, k);
    const Bond& b = bonds[k];
    if (b.first >= limit || b.second >= limit) continue;
    for (const uint64_t end : {b.first, b.second}) {
      if (last[end] > k) result.bodies_in_list_order = false;
      last[end] = k;
    }
  }
  return result;
}

TEST(KeepOrder, EveryBodyMeetsItsBondsInListOrder) {
  struct Case {
    const char* name;
    std::vector<Bond> bonds;
    bool interleaves;  // the rows are taken side by side
  };
  constexpr std::size_t limit = 4000;
  std::vector<Case> cases;
  cases.push_back({"rows of a mesh", mesh_rows(90, 40), true});
  {
    std::vector<Bond> holes = mesh_rows(90, 40);
    std::vector<Bond> kept;
    for (std::size_t i = 0; i < holes.size(); ++i) {
      if (i % 7 != 3 && (i / 400) % 3 != 1) kept.push_back(holes[i]);
    }
    cases.push_back({"rows with broken bonds and gaps", kept, true});
  }
  {
    std::vector<Bond> scrambled = mesh_rows(90, 40);
    for (std::size_t i = 0; i < scrambled.size(); ++i) std::swap(scrambled[i], scrambled[(i * 7919) % scrambled.size()]);
    cases.push_back({"scrambled mesh", scrambled, false});
  }
  {
    std::vector<Bond> odd = mesh_rows(90, 40);
    for (std::size_t i = 5; i < odd.size(); i += 97) odd[i].second = limit + i;  // an end that is gone
    for (std::size_t i = 11; i < odd.size(); i += 131) odd[i].second = odd[i].first;  // a body bonded to itself
    odd.push_back({3, 3, 0});
    cases.push_back({"ends out of range and bodies bonded to themselves", odd, true});
  }
  {
    std::vector<Bond> far = mesh_rows(90, 40);
    far[far.size() / 2].second = limit - 1;
    for (Bond& b : far) b.first = std::min<uint64_t>(b.first, 200);
    cases.push_back({"bodies far apart", far, false});
  }
  KeepOrderScratch scratch;
  for (int round = 0; round < 2; ++round) {  // the second with the first round's entries left over
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_LE(c.bonds.size(), KEEP_ORDER_MAX_PIECE);
      std::vector<uint16_t> order(c.bonds.size());
      order_keep_piece(scratch, c.bonds, limit, order);
      const OrderCheck r = check(c.bonds, limit, order);
      EXPECT_TRUE(r.takes_each_once);
      EXPECT_TRUE(r.bodies_in_list_order);
      if (c.interleaves) {
        EXPECT_GT(r.out_of_list_order, c.bonds.size() / 4);
      }
    }
  }
}

TEST(KeepOrder, StampsStartAgainAfterTheLastOne) {
  // Each piece marks its table entries with a stamp of its own; past the last stamp the
  // table is cleared, and the pieces after it must still see only their own entries.
  const std::vector<Bond> a = mesh_rows(12, 10), b = mesh_rows(9, 14);
  KeepOrderScratch scratch;
  std::vector<uint16_t> order_a(a.size()), order_b(b.size());
  for (uint32_t piece = 0; piece < (1u << 16) + 4; piece += 2) {
    order_keep_piece(scratch, a, 1000, order_a);
    order_keep_piece(scratch, b, 1000, order_b);
    if (piece + 8 < (1u << 16)) continue;
    SCOPED_TRACE(piece);
    const OrderCheck ra = check(a, 1000, order_a), rb = check(b, 1000, order_b);
    EXPECT_TRUE(ra.takes_each_once && ra.bodies_in_list_order);
    EXPECT_TRUE(rb.takes_each_once && rb.bodies_in_list_order);
    EXPECT_GT(ra.out_of_list_order, 0u);
  }
}

}  // namespace
}  // namespace sorvane
