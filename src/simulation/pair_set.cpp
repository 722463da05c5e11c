// Sealing a pair set; see pair_set.h.
#include "simulation/pair_set.h"

#include "simulation/scratch_growth.h"

namespace sorvane {

namespace {

// Rows at or past this many pairs are sorted with std::sort; shorter ones by insertion.
constexpr uint32_t SHORT_ROW = 24;

void sort_row(ParticlePair* first, ParticlePair* last) {
  if (last - first >= SHORT_ROW) {
    std::sort(first, last, [](const ParticlePair& a, const ParticlePair& b) { return a.higher < b.higher; });
    return;
  }
  for (ParticlePair* i = first + 1; i < last; ++i) {
    const ParticlePair v = *i;
    ParticlePair* j = i;
    for (; j > first && (j - 1)->higher > v.higher; --j) *j = *(j - 1);
    *j = v;
  }
}

}  // namespace

void pair_set_index_sorted(PairSet& s) {
  std::vector<uint32_t>& rows = s.rows;
  const uint64_t top = s.pairs.empty() ? 0 : s.pairs.back().lower;
  assign_with_headroom(rows, s.pairs.empty() ? 1 : static_cast<std::size_t>(top) + 2, 0u);
  for (const ParticlePair& p : s.pairs) ++rows[static_cast<std::size_t>(p.lower) + 1];
  for (std::size_t i = 1; i < rows.size(); ++i) rows[i] += rows[i - 1];
}

void pair_set_seal(PairSet& s) {
  std::vector<ParticlePair>& pairs = s.pairs;
  std::vector<uint32_t>& rows = s.rows;
  if (pairs.empty()) {
    assign_with_headroom(rows, 1, 0u);
    return;
  }
  uint64_t top = 0;
  for (const ParticlePair& p : pairs) top = std::max<uint64_t>(top, p.lower);
  // Counting by lower particle: rows[i + 1] counts row i, then the prefix sums turn the
  // counts into row starts.
  assign_with_headroom(rows, static_cast<std::size_t>(top) + 2, 0u);
  for (const ParticlePair& p : pairs) ++rows[static_cast<std::size_t>(p.lower) + 1];
  for (std::size_t i = 1; i < rows.size(); ++i) rows[i] += rows[i - 1];
  resize_with_headroom(s.spare, pairs.size());
  // Scatter, each row's cursor running from its start; afterwards rows[i] holds the end
  // of row i, which is the start of row i + 1.
  for (const ParticlePair& p : pairs) s.spare[rows[static_cast<std::size_t>(p.lower)]++] = p;
  for (std::size_t i = rows.size() - 1; i > 0; --i) rows[i] = rows[i - 1];
  rows[0] = 0;
  // Sort each row by the higher particle and drop repeats, compacting as rows shrink.
  uint32_t out = 0;
  for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
    ParticlePair* first = s.spare.data() + rows[r];
    ParticlePair* last = s.spare.data() + rows[r + 1];
    sort_row(first, last);
    rows[r] = out;
    for (ParticlePair* p = first; p < last; ++p) {
      if (p != first && p->higher == (p - 1)->higher) continue;
      pairs[out++] = *p;
    }
  }
  rows.back() = out;
  pairs.resize(out);
}

}  // namespace sorvane
