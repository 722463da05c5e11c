// Deriving the per-kind flags and totals of a reaction table.
#include "simulation/reaction_table.h"

#include <limits>

namespace sorvane {

namespace {

// Turns each reaction's lists into a capped reactant total, a neighbour flag and one flag byte per
// kind for its catalysts, replacing earlier results.
void mark(std::vector<uint8_t>& flags, const std::vector<uint32_t>& kinds, std::size_t n) {
  flags.assign(n, 0);
  for (uint32_t k : kinds) {
    if (k < n) flags[k] = 1;
  }
}

}  // namespace

void finish_reaction_table(ReactionTable& t, std::size_t kind_count) {
  for (SimReaction& r : t.reactions) {
    uint64_t total = 0;
    for (const SimReactant& x : r.reactants) {
      // Tests for overflow before adding, so huge counts stay at the maximum instead of wrapping
      // to a small total.
      total = total > std::numeric_limits<uint64_t>::max() - x.count
                  ? std::numeric_limits<uint64_t>::max()
                  : total + x.count;
    }
    r.reactant_total = total;
    r.needs_neighbours = total > 1 || r.requires_liquid_water || !r.catalysts.empty();
    for (SimCatalyst& c : r.catalysts) {
      mark(c.in_first, c.first, kind_count);
      mark(c.in_second, c.second, kind_count);
    }
  }
}

}  // namespace sorvane
