// The pooled heat conduction's cut of the main grid's cells into runs and bands, which the
// step makes beside the pass that takes the conduction's samples (stage "pressure"'s, or
// the heat part's own) and its walk and add-ups then follow. Private to the step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulation/spatial_grid.h"

namespace sorvane {

inline constexpr std::size_t HEAT_RUNS = 256;  // at most, besides one short run per band
inline constexpr std::size_t MAX_HEAT_BANDS = 64;

// The pooled walk's cells, cut into bands (runs of cell numbers, or whole rows or whole
// columns where split_cells_into_bands finds those share far fewer particles), each band a
// task of the add-ups:
// run r walks cells order[run_first[r] .. run_first[r + 1]), and band g takes runs
// [band_first[g], band_first[g + 1]).
struct HeatBands {
  std::size_t runs = 0;
  std::size_t bands = 0;
  // The bands are ranges of cell numbers, one after the other: their logs, one after the
  // other, are then in walk order already.
  bool by_number = false;
  const uint32_t* run_bands = nullptr;  // by number: the band of each run of cells
  // Bands of lines keep the pooled sums by place, not by particle: the particles of a
  // band's cells, in the band's order, take consecutive places, so the threads adding up
  // their bands write lines of their own. By particle, each band of lines has its
  // particles all over the numbers, and every line of the sums passed between the cores
  // that add into it. Each cell's first place, by cell and by its rank in the band order
  // (run_first's numbers, with one more for the end). Runs of cell numbers keep the sums by
  // particle (places null): the cells are numbered by first appearance in particle order,
  // so such a band's particles mostly lie in a range of numbers of their own already, and
  // the changes are then taken in the records' order.
  const uint32_t* places = nullptr;
  const uint32_t* order_places = nullptr;
  const uint32_t* order = nullptr;  // the cells in band order
  // Whether a cell behind cell c lies in another band.
  bool spans_bands(const SpatialGrid& grid, std::size_t c, std::size_t run_cells,
                   std::span<const uint32_t> cell_bands) const {
    bool spans = false;
    if (by_number) {
      const uint32_t b = run_bands[c / run_cells];
      const uint32_t lo = run_first[band_first[b]], hi = run_first[band_first[b + 1]];
      for (std::size_t k = 0; k < 4; ++k) {
        const uint32_t q = grid.around[c * 9 + k];
        spans = spans || (q != NO_CELL && (q < lo || q >= hi));
      }
    } else {
      for (std::size_t k = 0; k < 4; ++k) {
        const uint32_t q = grid.around[c * 9 + k];
        spans = spans || (q != NO_CELL && cell_bands[q] != cell_bands[c]);
      }
    }
    return spans;
  }
  std::array<uint32_t, HEAT_RUNS + MAX_HEAT_BANDS + 1> run_first{};
  std::array<uint32_t, MAX_HEAT_BANDS + 1> band_first{};
};

}  // namespace sorvane
