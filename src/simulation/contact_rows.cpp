// Building contact rows from listed pairs; see contact_rows.h.
#include "simulation/contact_rows.h"

namespace sorvane {

void contact_rows_from_pairs(ContactRows& r, std::size_t particles,
                             std::span<const ParticlePair> pairs) {
  r.row_start.assign(particles + 1, 0);
  r.others.clear();
  for (const ParticlePair& p : pairs) {
    if (p.lower >= particles) continue;
    // One slot late, so the running sum gives row starts: finders 0, 0, 2 of 3 particles count 0 2
    // 0 1, then sum to 0 2 2 3.
    ++r.row_start[p.lower + 1];
    // Appended unsorted, so finders must come in ascending order.
    r.others.push_back(static_cast<uint32_t>(p.higher));
  }
  for (std::size_t i = 0; i < particles; ++i) r.row_start[i + 1] += r.row_start[i];
  r.edited = true;
}

}  // namespace sorvane
