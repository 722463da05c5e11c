#include "simulation/heat_lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "simulation/exp_lanes.h"
#include "simulation/neighbour_passes.h"

namespace sorvane {
namespace {

struct Term {
  uint32_t partner;
  uint32_t exposure;  // bits
  uint32_t flux;      // bits
  bool operator==(const Term&) const = default;
};

// The terms by the scalar rules: each partner whose weight is not 0, its exposure w * g,
// and its flux (tb - ta) * w * g, 0 where the temperatures are equal or the exposure is not
// above 0.
std::vector<Term> scalar_terms(const HeatSeeker& a, const HeatLanes& l, std::size_t from, std::size_t to,
                               float k) {
  std::vector<Term> out;
  const HeatSample sa{{a.x, a.y}, a.temperature, a.conductance};
  for (std::size_t y = from; y < to; ++y) {
    const HeatSample sb{{l.x[y], l.y[y]}, l.temperature[y], l.conductance[y]};
    const float w = heat_pair_weight(sa, sb, k);
    if (w == 0.0f) continue;
    const float g = heat_gradient(sa.temperature, sb.temperature);
    const float exposure = w * g;
    const float flux =
        sb.temperature == sa.temperature || !(exposure > 0.0f) ? 0.0f : (sb.temperature - sa.temperature) * w * g;
    out.push_back({static_cast<uint32_t>(y), std::bit_cast<uint32_t>(exposure), std::bit_cast<uint32_t>(flux)});
  }
  return out;
}

std::vector<Term> lane_terms(bool eight, const HeatSeeker& a, const HeatLanes& l, std::size_t from,
                             std::size_t to, float k) {
  HeatTerms t;
  const std::size_t n = eight ? heat_terms_eight(a, l, from, to, k, t) : heat_terms_four(a, l, from, to, k, t);
  std::vector<Term> out;
  for (std::size_t e = 0; e < n; ++e) {
    out.push_back({t.partner[e], std::bit_cast<uint32_t>(t.exposure[e]), std::bit_cast<uint32_t>(t.flux[e])});
  }
  return out;
}

// `count` partners around the seeker at the origin, spread over a ring a little wider than
// the reach, with temperatures, conductances and the odd special value as `shape` gives;
// the lanes past them hold no conductance, as the walk's filler leaves them.
template <typename Shape>
HeatLanes make_lanes(std::size_t count, Shape&& shape) {
  HeatLanes l{};
  for (std::size_t y = 0; y < count; ++y) {
    const float angle = 2.399963f * static_cast<float>(y);  // the golden angle: no two alike
    const float r = MAIN_CELL * 1.1f * static_cast<float>((y * 37) % 101) / 100.0f;
    l.x[y] = r * std::cos(angle);
    l.y[y] = r * std::sin(angle);
    l.temperature[y] = 20.0f + static_cast<float>((y * 53) % 97) * 7.3f;
    l.conductance[y] = 0.2f + static_cast<float>((y * 29) % 13) * 0.35f;
    shape(y, l);
  }
  return l;
}

TEST(HeatLanes, BothFormsGiveTheScalarRulesBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    HeatSeeker seeker;
    std::size_t count;
    void (*shape)(std::size_t, HeatLanes&);
  };
  const Case cases[] = {
      {"plain", {0.0f, 0.0f, 150.0f, 1.0f}, 61, [](std::size_t, HeatLanes&) {}},
      {"equal temperatures and partners that do not conduct", {0.0f, 0.0f, 20.0f, 1.0f}, 45,
       [](std::size_t y, HeatLanes& l) {
         if (y % 3 == 0) l.temperature[y] = 20.0f;
         if (y % 5 == 0) l.conductance[y] = y % 2 == 0 ? 0.0f : -1.0f;
       }},
      {"on the reach and at the seeker's place", {0.0f, 0.0f, 90.0f, 2.0f}, 24,
       [](std::size_t y, HeatLanes& l) {
         if (y % 4 == 1) {
           l.x[y] = 0.0f;
           l.y[y] = y % 8 == 1 ? MAIN_CELL : std::nextafter(MAIN_CELL, 0.0f);
         }
         if (y % 6 == 2) l.x[y] = l.y[y] = 0.0f;
       }},
      // A temperature that is not a number takes the library's exp for its group; one that
      // is infinite caps the gradient; an infinite conductance makes the weight NaN, which
      // is met all the same; a position that is not a number is out of reach.
      {"values that are not numbers", {0.0f, 0.0f, 300.0f, 1.5f}, 40,
       [](std::size_t y, HeatLanes& l) {
         const float nan = std::numeric_limits<float>::quiet_NaN();
         if (y == 3 || y == 17) l.temperature[y] = nan;
         if (y == 9) l.temperature[y] = std::numeric_limits<float>::infinity();
         if (y == 22) l.conductance[y] = std::numeric_limits<float>::infinity();
         if (y == 30) l.x[y] = nan;
       }},
      {"a seeker that does not conduct", {0.0f, 0.0f, 150.0f, 0.0f}, 20, [](std::size_t, HeatLanes&) {}},
      {"a seeker whose temperature is not a number", {0.0f, 0.0f, nan, 1.0f}, 20, [](std::size_t, HeatLanes&) {}},
      {"a seeker of infinite temperature", {0.0f, 0.0f, inf, 1.0f}, 20, [](std::size_t, HeatLanes&) {}},
      {"as many partners as the lanes hold", {0.1f, -0.2f, 75.0f, 1.0f}, HeatLanes::ENTRIES,
       [](std::size_t, HeatLanes&) {}},
  };
  const float k = 1.0f / 60.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeatLanes l = make_lanes(c.count, c.shape);
    // Runs that start and end off the lanes' groups of four and eight, and empty ones.
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{5}, c.count - 3, c.count}) {
      SCOPED_TRACE(from);
      const std::vector<Term> want = scalar_terms(c.seeker, l, from, c.count, k);
      // Lanes that meet nothing would let any form pass.
      if (from == 0 && c.seeker.conductance > 0.0f) {
        EXPECT_GT(want.size(), c.count / 4);
      }
      EXPECT_EQ(lane_terms(false, c.seeker, l, from, c.count, k), want);
      if (exp_four_usable()) {
        EXPECT_EQ(lane_terms(true, c.seeker, l, from, c.count, k), want);
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
