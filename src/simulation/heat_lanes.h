// The conduction walk's pair terms in lanes: one particle against a run of partners laid
// out side by side (positions, temperatures, conductances), giving for each partner that
// exchanges heat, in partner order, its place in the run, the pair's exposure and its
// unscaled flux (see heat_pair_terms in the walk). The walk fills the lanes once for a
// cell and its cells ahead, then asks for each of the cell's particles' terms.
//
// Two forms give the same bits: four lanes at a time with the library's exp, anywhere; and
// eight lanes at a time with the exp lanes inline, only where exp_four_usable() (they need
// AVX2 and FMA). Every lane works out its terms with the operations of heat_pair_weight
// and heat_gradient in the same order, so the width changes nothing but the speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane {

// The partners of one run: at most ENTRIES, then room for a read of eight past the last,
// whose lanes the filler gives no conductance (they exchange nothing).
struct HeatLanes {
  static constexpr std::size_t ENTRIES = 128;
  static constexpr std::size_t ROOM = ENTRIES + 8;
  alignas(32) float x[ROOM];
  alignas(32) float y[ROOM];
  alignas(32) float temperature[ROOM];
  alignas(32) float conductance[ROOM];
};

// The terms of one particle's exchanging pairs, in partner order (with room for a store
// of eight past the last).
struct HeatTerms {
  alignas(32) uint32_t partner[HeatLanes::ROOM];
  alignas(32) float exposure[HeatLanes::ROOM];
  alignas(32) float flux[HeatLanes::ROOM];
};

// The particle a run's partners are met by.
struct HeatSeeker {
  float x, y, temperature, conductance;
};

// The terms of `a` with partners [from, to) of `l` (to at most HeatLanes::ENTRIES), for
// time scale k, into `out`; returns how many. Four lanes at a time.
std::size_t heat_terms_four(const HeatSeeker& a, const HeatLanes& l, std::size_t from, std::size_t to, float k,
                            HeatTerms& out);
// The same, eight lanes at a time; only where exp_four_usable().
std::size_t heat_terms_eight(const HeatSeeker& a, const HeatLanes& l, std::size_t from, std::size_t to, float k,
                             HeatTerms& out);

}  // namespace sorvane
