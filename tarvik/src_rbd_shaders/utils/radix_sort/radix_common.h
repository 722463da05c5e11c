// Terms shared by the radix-sort passes: 4-bit digits ((key >> (shift & 31)) & 15), blocks
// of 1024 keys (256 invocations x 4 keys), block groups of 1024 blocks. Per batch b the
// count table holds 16 rows (one per digit) of blocks_b entries, starting at
// b * 16 * ceil(stride / 1024); the reduced table holds 1024 entries per batch, entry
// (digit d, group g) at d * groups_b + g.
// Include after BEGIN_MODULE.
#ifndef TARVIK_RADIX_COMMON_H
#define TARVIK_RADIX_COMMON_H

const uint RADIX_BLOCK = 1024u;
const uint RADIX_REDUCED_PER_BATCH = 1024u;

// ceil(v / d) without the overflow of (v + d - 1) / d near 2^32.
uint radix_ceil_div(uint v, uint d) { return v / d + ((v % d) != 0u ? 1u : 0u); }

#endif
