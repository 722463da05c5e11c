// A set of particle pairs kept as a sorted array, with a row index by the lower particle.
//
// The contact passes fill a new set each call and test membership in the previous one.
// A sorted array keeps its storage when cleared (a node-based set would free and
// reallocate every entry every substep) and iterates in a fixed order. Sealing sorts by
// counting the pairs of each lower particle, which is linear in pairs and particles, and
// leaves the start of each particle's row behind, so a membership test looks only
// through the few pairs of one particle instead of the whole set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sorvane {

// Two particle indices: 32 bits hold any index of the particle limit, and half the width
// halves the contact sets and lists built from pairs every substep. A particle's wall
// contact pairs it with WALL_PARTNER, which sorts after every particle.
struct ParticlePair {
  uint32_t lower = 0;
  uint32_t higher = 0;
  bool operator==(const ParticlePair&) const = default;
  bool operator<(const ParticlePair& o) const {
    return lower != o.lower ? lower < o.lower : higher < o.higher;
  }
};

inline constexpr uint32_t WALL_PARTNER = 0xFFFFFFFFu;

struct PairSet {
  std::vector<ParticlePair> pairs;  // sorted and unique once `seal` ran
  // While sealed: the pairs whose lower particle is i are pairs[rows[i] .. rows[i + 1]).
  // Empty while the set is being filled.
  std::vector<uint32_t> rows;
  std::vector<ParticlePair> spare;  // the seal's scratch, kept for its storage
};

inline void pair_set_clear(PairSet& s) {
  s.pairs.clear();
  s.rows.clear();
}
inline void pair_set_add(PairSet& s, ParticlePair p) {
  s.pairs.push_back(p);
  s.rows.clear();
}
// Sorts and removes duplicates; call after adding and before asking.
void pair_set_seal(PairSet& s);
inline bool pair_set_contains(const PairSet& s, ParticlePair p) {
  if (s.rows.empty()) return std::binary_search(s.pairs.begin(), s.pairs.end(), p);
  if (std::size_t{p.lower} + 1 >= s.rows.size()) return false;
  const auto first = s.pairs.begin() + s.rows[p.lower];
  const auto last = s.pairs.begin() + s.rows[p.lower + 1];
  for (auto it = first; it != last; ++it) {
    if (it->higher >= p.higher) return it->higher == p.higher;
  }
  return false;
}
// Rebuilds the row index of a set whose pairs are sorted and unique already.
void pair_set_index_sorted(PairSet& s);
// Keeps only the pairs for which `keep` holds (order stays sorted). A sealed set stays
// sorted and unique, so only its rows are made again: no seal, and no scratch for one.
template <typename Keep>
void pair_set_retain(PairSet& s, Keep keep) {
  const bool sealed = !s.rows.empty();
  s.pairs.erase(std::remove_if(s.pairs.begin(), s.pairs.end(),
                               [&](const ParticlePair& p) { return !keep(p); }),
                s.pairs.end());
  if (sealed) {
    pair_set_index_sorted(s);
  } else {
    pair_set_seal(s);
  }
}

}  // namespace sorvane
