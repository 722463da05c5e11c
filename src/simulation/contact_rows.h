// Contacts kept as rows: each contact is listed once, in the row of the particle whose
// neighbour search found it, in the order the search met it.
//
// The charge exchange fills a new set of rows on every call and asks whether each contact
// it finds was in the previous call's set. Rows come out of the search already grouped by
// particle, so building them needs no sort, and a question looks through the two short
// rows of the pair's particles only (a contact may sit in either row: the finder of a pair
// changes when a particle changes kind). Partners are stored as 32-bit indices.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "simulation/pair_set.h"

namespace sorvane {

struct ContactRows {
  std::vector<uint32_t> others;     // every row's partners, row after row
  std::vector<uint32_t> row_start;  // row i is others[row_start[i] .. row_start[i + 1])
  // Whether anything but the search that filled the rows changed them since: the search
  // may then no longer take its own record of which contacts it filled in for granted.
  bool edited = false;
};

inline void contact_rows_clear(ContactRows& r) {
  r.others.clear();
  r.row_start.clear();
  r.edited = true;
}

inline std::size_t contact_rows_count(const ContactRows& r) { return r.others.size(); }

inline bool contact_row_has(const ContactRows& r, uint64_t row, uint64_t other) {
  if (row + 1 >= r.row_start.size()) return false;
  for (uint32_t k = r.row_start[row]; k < r.row_start[row + 1]; ++k) {
    if (r.others[k] == other) return true;
  }
  return false;
}

// Whether a and b were found in contact, by either of them.
inline bool contact_rows_contains(const ContactRows& r, uint64_t a, uint64_t b) {
  return contact_row_has(r, a, b) || contact_row_has(r, b, a);
}

// Rows of `particles` particles from (finder, partner) pairs listed finder by finder.
void contact_rows_from_pairs(ContactRows& r, std::size_t particles,
                             std::span<const ParticlePair> pairs);

// Keeps the contacts for which keep(finder, partner) holds, in their order.
template <typename Keep>
void contact_rows_retain(ContactRows& r, Keep keep) {
  if (r.row_start.empty()) return;
  uint32_t out = 0;
  uint32_t begin = r.row_start[0];
  for (std::size_t i = 0; i + 1 < r.row_start.size(); ++i) {
    const uint32_t end = r.row_start[i + 1];
    r.row_start[i] = out;
    for (uint32_t k = begin; k < end; ++k) {
      if (keep(static_cast<uint64_t>(i), static_cast<uint64_t>(r.others[k]))) r.others[out++] = r.others[k];
    }
    begin = end;
  }
  r.row_start.back() = out;
  if (out != r.others.size()) r.edited = true;
  r.others.resize(out);
}

}  // namespace sorvane
