// A set of particle pairs kept as a sorted array of packed keys.
//
// The contact passes fill a new set each call and test membership in the previous one.
// A sorted array keeps its storage when cleared (a node-based set would free and
// reallocate every entry every substep) and iterates in a fixed order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sorvane {

struct ParticlePair {
  uint64_t lower = 0;
  uint64_t higher = 0;
  bool operator==(const ParticlePair&) const = default;
  bool operator<(const ParticlePair& o) const {
    return lower != o.lower ? lower < o.lower : higher < o.higher;
  }
};

struct PairSet {
  std::vector<ParticlePair> pairs;  // sorted and unique once `seal` ran
};

inline void pair_set_clear(PairSet& s) { s.pairs.clear(); }
inline void pair_set_add(PairSet& s, ParticlePair p) { s.pairs.push_back(p); }
// Sorts and removes duplicates; call after adding and before asking.
inline void pair_set_seal(PairSet& s) {
  std::sort(s.pairs.begin(), s.pairs.end());
  s.pairs.erase(std::unique(s.pairs.begin(), s.pairs.end()), s.pairs.end());
}
inline bool pair_set_contains(const PairSet& s, ParticlePair p) {
  return std::binary_search(s.pairs.begin(), s.pairs.end(), p);
}
// Keeps only the pairs for which `keep` holds (order stays sorted).
template <typename Keep>
void pair_set_retain(PairSet& s, Keep keep) {
  s.pairs.erase(std::remove_if(s.pairs.begin(), s.pairs.end(),
                               [&](const ParticlePair& p) { return !keep(p); }),
                s.pairs.end());
}

}  // namespace sorvane
