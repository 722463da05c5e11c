// The 1024-entry exclusive scan shared by the scan and scan-add passes. Each invocation
// holds four consecutive entries (entry idx at column idx / 4, row idx % 4 of `quad`, stored
// row-major as quad[row * 256 + column]); it scans its own four, then a Hillis-Steele scan
// of the 256 totals in `totals` gives every invocation the sum of the entries before its
// four. Include after BEGIN_MODULE and after declaring SHARED quad (1024) and totals (256).
#ifndef TARVIK_RADIX_SCAN_COMMON_H
#define TARVIK_RADIX_SCAN_COMMON_H

uint quad_slot(uint idx) { return (idx % 4u) * 256u + idx / 4u; }

// Replaces the invocation's four entries by their exclusive scan and returns the sum of
// all entries held by lower invocations (18 barriers, the first before anything is read).
uint scan_quads(uint l) {
  barrier();
  uint t = 0u;
  for (uint r = 0u; r < 4u; ++r) {
    uint v = quad[r * 256u + l];
    quad[r * 256u + l] = t;
    t += v;
  }
  totals[l] = t;
  for (uint dist = 1u; dist < 256u; dist *= 2u) {
    barrier();
    if (l >= dist) t += totals[l - dist];
    barrier();
    totals[l] = t;
  }
  barrier();
  return l > 0u ? totals[l - 1u] : 0u;
}

#endif
