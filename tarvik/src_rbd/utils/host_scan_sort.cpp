// Host prefix sum and stable batch sort; see host_scan_sort.h.
#include "utils/host_scan_sort.h"

#include <algorithm>
#include <utility>

#include "base/stop.h"

namespace tarvik {

void host_exclusive_scan(std::span<uint32_t> data, uint32_t batches) {
  const std::size_t b = std::max<uint32_t>(batches, 1);
  const std::size_t len = data.size() / b;
  for (std::size_t k = 0; k < b; ++k) {
    uint32_t sum = 0;
    for (std::size_t i = k * len; i < (k + 1) * len; ++i) {
      const uint32_t v = data[i];
      data[i] = sum;
      sum += v;  // wraps like the kernels' u32 sums
    }
  }
}

namespace {

// Sorts one batch's c keys in the order `previous` lists (the last call's order of the same
// count) if they still nearly follow it: the pairs (key, index) that are not out of place
// are kept as they come, the few that are are sorted on their own, and the two are merged.
// A stable sort orders by key and then by index, as the pairs compare, so the result is the
// radix sort's. Writes the order found into `previous`; false, with nothing written, when
// too many pairs are out of place for this to pay.
bool sort_in_previous_order(const uint32_t* keys, const uint32_t* values, std::size_t c,
                            std::vector<uint32_t>& previous, uint32_t* keys_out,
                            uint32_t* values_out, HostSortScratch& s) {
  auto pair_at = [&](std::size_t j) {
    const uint32_t i = previous[j];
    return uint64_t{keys[i]} << 32 | i;
  };
  s.kept.clear();
  s.displaced.clear();
  // A pair stays if it follows the last one kept and does not exceed the next one: one that
  // jumped ahead is moved out itself instead of pushing out every pair after it.
  const std::size_t most_displaced = c / 8 + 16;
  uint64_t last = 0;
  uint64_t here = c != 0 ? pair_at(0) : 0;
  for (std::size_t j = 0; j < c; ++j) {
    const uint64_t next = j + 1 < c ? pair_at(j + 1) : ~uint64_t{0};
    if (here >= last && here <= next) {
      s.kept.push_back(here);
      last = here;
    } else {
      s.displaced.push_back(here);
      if (s.displaced.size() > most_displaced) return false;
    }
    here = next;
  }
  std::sort(s.displaced.begin(), s.displaced.end());
  std::size_t a = 0, b = 0;
  for (std::size_t j = 0; j < c; ++j) {
    const bool from_kept =
        b == s.displaced.size() || (a < s.kept.size() && s.kept[a] < s.displaced[b]);
    const uint64_t p = from_kept ? s.kept[a++] : s.displaced[b++];
    const auto i = static_cast<uint32_t>(p);
    keys_out[j] = static_cast<uint32_t>(p >> 32);
    values_out[j] = values[i];
    previous[j] = i;
  }
  return true;
}

// Least-significant byte first, four stable counting passes over (key, index) pairs: an
// order of magnitude faster than a comparison sort on the hundred thousand Morton codes of
// a large environment, and stable like it. Writes the order found into `order`.
void radix_sort_batch(const uint32_t* keys, const uint32_t* values, std::size_t c,
                      uint32_t* keys_out, uint32_t* values_out, std::vector<uint32_t>& order,
                      std::vector<uint32_t>& scratch) {
  scratch.resize(4 * c);
  uint32_t* key_a = scratch.data();
  uint32_t* idx_a = key_a + c;
  uint32_t* key_b = idx_a + c;
  uint32_t* idx_b = key_b + c;
  for (std::size_t j = 0; j < c; ++j) {
    key_a[j] = keys[j];
    idx_a[j] = static_cast<uint32_t>(j);
  }
  for (int shift = 0; shift < 32; shift += 8) {
    std::size_t offsets[257] = {};
    for (std::size_t j = 0; j < c; ++j) ++offsets[((key_a[j] >> shift) & 0xFFu) + 1];
    // Every key has the same digit here: the pass would move nothing.
    if (c != 0 && offsets[((key_a[0] >> shift) & 0xFFu) + 1] == c) continue;
    for (int d = 0; d < 256; ++d) offsets[d + 1] += offsets[d];
    for (std::size_t j = 0; j < c; ++j) {
      const std::size_t at = offsets[(key_a[j] >> shift) & 0xFFu]++;
      key_b[at] = key_a[j];
      idx_b[at] = idx_a[j];
    }
    std::swap(key_a, key_b);
    std::swap(idx_a, idx_b);
  }
  order.assign(idx_a, idx_a + c);
  for (std::size_t j = 0; j < c; ++j) {
    keys_out[j] = key_a[j];
    values_out[j] = values[idx_a[j]];
  }
}

}  // namespace

void host_sort_batches(std::span<const uint32_t> keys, std::span<const uint32_t> values,
                       std::span<const uint32_t> counts, uint32_t batches,
                       std::span<uint32_t> keys_out, std::span<uint32_t> values_out,
                       HostSortScratch& scratch) {
  const std::size_t b = std::max<uint32_t>(batches, 1);
  const std::size_t stride = keys.size() / b;
  if (counts.size() < b || keys_out.size() < b * stride || values_out.size() < b * stride ||
      values.size() < b * stride)
    sorvane::stop("radix sort: arrays shorter than the batches they hold");
  // Another output, or other batches: nothing of the last call carries over.
  if (scratch.keys_out != keys_out.data() || scratch.values_out != values_out.data() ||
      scratch.stride != stride || scratch.order.size() != b) {
    scratch.order.assign(b, {});
    scratch.padded_from.assign(b, static_cast<uint32_t>(stride));  // no padding known
    scratch.keys_out = keys_out.data();
    scratch.values_out = values_out.data();
    scratch.stride = stride;
  }
  for (std::size_t k = 0; k < b; ++k) {
    const std::size_t base = k * stride;
    const std::size_t c = std::min<std::size_t>(counts[k], stride);
    std::vector<uint32_t>& order = scratch.order[k];
    const bool ordered =
        order.size() == c &&
        sort_in_previous_order(keys.data() + base, values.data() + base, c, order,
                               keys_out.data() + base, values_out.data() + base, scratch);
    if (!ordered)
      radix_sort_batch(keys.data() + base, values.data() + base, c, keys_out.data() + base,
                       values_out.data() + base, order, scratch.buffer);
    // Past the count: padding, written only where the last call left sorted keys.
    for (std::size_t j = c; j < std::max<std::size_t>(c, scratch.padded_from[k]); ++j) {
      keys_out[base + j] = 0xFFFFFFFFu;
      values_out[base + j] = 0;
    }
    scratch.padded_from[k] = static_cast<uint32_t>(c);
  }
}

namespace {

// A share shorter than this costs more to merge back than its sort saves.
constexpr uint32_t kMinKeysPerShare = 1024;
// A part's merge keeps every share's run head on its stack.
constexpr uint32_t kMostShares = 64;
// The merge takes two parts a share where each still holds this many pairs. With one a
// share (16 parts of 6,250 pairs at 100,000 keys on 8 threads) the phase waited on its
// slowest part, a quarter of the threads' time idle at its end; smaller parts let the
// threads that finish first take the rest. The shares stay as they were: more of them
// made the merge longer than their sort got shorter.
constexpr uint32_t kMinPairsForSecondPart = 2048;

}  // namespace

uint32_t host_sort_shares_plan(std::span<const uint32_t> keys, std::span<const uint32_t> values,
                               std::span<const uint32_t> counts, uint32_t batches,
                               std::span<uint32_t> keys_out, std::span<uint32_t> values_out,
                               HostSortScratch& scratch, uint32_t most_shares,
                               HostSortShares& job) {
  job.shares = 0;
  // One batch whose last order, output and padding the scratch still holds; anything else
  // (and every size check) is host_sort_batches' to handle.
  const std::size_t stride = keys.size();
  if (batches > 1 || counts.empty() || values.size() < stride || keys_out.size() < stride ||
      values_out.size() < stride || scratch.keys_out != keys_out.data() ||
      scratch.values_out != values_out.data() || scratch.stride != stride ||
      scratch.order.size() != 1)
    return 0;
  const auto c = static_cast<uint32_t>(std::min<std::size_t>(counts[0], stride));
  if (scratch.order[0].size() != c) return 0;
  const uint32_t shares = std::min({most_shares, c / kMinKeysPerShare, kMostShares});
  if (shares < 2) return 0;
  job.keys = keys;
  job.values = values;
  job.keys_out = keys_out;
  job.values_out = values_out;
  job.scratch = &scratch;
  job.count = c;
  job.shares = shares;
  job.parts = c / (2 * shares) >= kMinPairsForSecondPart ? 2 * shares : shares;
  if (scratch.buffer.size() < std::size_t{2} * c) scratch.buffer.resize(std::size_t{2} * c);
  job.sorted_keys = scratch.buffer.data();
  job.sorted_index = scratch.buffer.data() + c;
  if (job.displaced.size() < shares) job.displaced.resize(shares);
  job.samples.resize(std::size_t{shares} * job.parts);
  return shares;
}

namespace {

// Below this many pairs a comparison sort costs no more than the radix passes.
constexpr std::size_t kMinPairsForRadix = 512;

// Sorts `pairs` ((key, index), no two equal) as a comparison sort would, least significant
// byte first: the index's bytes up to the largest index's, then the key's. The pairs go
// back and forth between `pairs` and the room at ks and is (as many keys and indices), and
// end in `pairs` when `into_pairs`, else at ks and is. A share whose pairs nearly all moved
// (the first steps, or an explosion) sorted its 12,500 pairs of a 100,000-body scene by
// comparisons seven times as long as this takes, while the other shares waited for it.
void radix_sort_pairs(std::vector<uint64_t>& pairs, uint32_t* ks, uint32_t* is, uint32_t largest_index,
                      bool into_pairs) {
  const std::size_t c = pairs.size();
  int index_bytes = 0;
  while (index_bytes < 4 && (largest_index >> (8 * index_bytes)) != 0) ++index_bytes;
  bool in_pairs = true;  // where the pairs lie now: `pairs`, or ks and is
  auto pair_of = [&](std::size_t j) { return in_pairs ? pairs[j] : uint64_t{ks[j]} << 32 | is[j]; };
  for (int byte = 0; byte < 8; ++byte) {
    if (byte >= index_bytes && byte < 4) continue;  // every index has zeros there
    const int shift = 8 * byte;
    std::size_t offsets[257] = {};
    for (std::size_t j = 0; j < c; ++j) ++offsets[((pair_of(j) >> shift) & 0xFFu) + 1];
    // Every pair has the same byte here: the pass would move nothing.
    if (c == 0 || offsets[((pair_of(0) >> shift) & 0xFFu) + 1] == c) continue;
    for (int d = 0; d < 256; ++d) offsets[d + 1] += offsets[d];
    if (in_pairs) {
      for (std::size_t j = 0; j < c; ++j) {
        const uint64_t p = pairs[j];
        const std::size_t at = offsets[(p >> shift) & 0xFFu]++;
        ks[at] = static_cast<uint32_t>(p >> 32);
        is[at] = static_cast<uint32_t>(p);
      }
    } else {
      for (std::size_t j = 0; j < c; ++j) {
        const uint64_t p = uint64_t{ks[j]} << 32 | is[j];
        pairs[offsets[(p >> shift) & 0xFFu]++] = p;
      }
    }
    in_pairs = !in_pairs;
  }
  if (in_pairs == into_pairs) return;
  for (std::size_t j = 0; j < c; ++j) {
    if (into_pairs) {
      pairs[j] = uint64_t{ks[j]} << 32 | is[j];
    } else {
      ks[j] = static_cast<uint32_t>(pairs[j] >> 32);
      is[j] = static_cast<uint32_t>(pairs[j]);
    }
  }
}

}  // namespace

// The share's stretch of the last order, as (key, index) pairs, sorted: the pairs that
// still follow one another are kept where they are (moved down over the ones taken out),
// the others sorted apart and merged in from the back. When too many moved, a sort of the
// whole stretch. Sorting the moved pairs apart costs less than sorting the stretch as long
// as they are fewer than the stretch holds, so only a share of which more than half moved
// is sorted whole: the shares cover stretches of the scene, and where one stretch moves
// fast (a liquid beside a solid) a lower bound sent that share alone to the slow sort,
// for as long as three of the others took, while the rest of the pool waited for it.
namespace {

void sort_share(HostSortShares& job, uint32_t share) {
  const uint32_t begin = job.share_begin(share), end = job.share_begin(share + 1);
  const std::size_t c = end - begin;
  const uint32_t* const previous = job.scratch->order[0].data() + begin;
  const uint32_t* const keys = job.keys.data();
  uint32_t* const ks = job.sorted_keys + begin;
  uint32_t* const is = job.sorted_index + begin;
  auto pair = [&](std::size_t j) { return uint64_t{ks[j]} << 32 | is[j]; };
  auto previous_pair = [&](std::size_t j) {
    return j < c ? uint64_t{keys[previous[j]]} << 32 | previous[j] : ~uint64_t{0};
  };
  std::vector<uint64_t>& displaced = job.displaced[share];
  displaced.clear();
  const std::size_t most_displaced = c / 2 + 16;
  std::size_t kept = 0;
  uint32_t largest_index = 0;  // of the displaced pairs
  uint64_t last = 0;
  // The pairs are read straight from the last order; the kept ones are written below the
  // one being read.
  uint64_t next = previous_pair(0);
  for (std::size_t j = 0; j < c; ++j) {
    const uint64_t here = next;
    next = previous_pair(j + 1);
    if (here >= last && here <= next) {
      ks[kept] = static_cast<uint32_t>(here >> 32);
      is[kept] = static_cast<uint32_t>(here);
      ++kept;
      last = here;
    } else {
      displaced.push_back(here);
      largest_index = std::max(largest_index, static_cast<uint32_t>(here));
      if (displaced.size() > most_displaced) break;
    }
  }
  if (displaced.size() > most_displaced) {
    displaced.clear();
    for (std::size_t j = 0; j < c; ++j) {
      displaced.push_back(previous_pair(j));
      largest_index = std::max(largest_index, previous[j]);
    }
    radix_sort_pairs(displaced, ks, is, largest_index, false);
    return;
  }
  // The room past the kept pairs holds as many as were displaced.
  if (displaced.size() >= kMinPairsForRadix) {
    radix_sort_pairs(displaced, ks + kept, is + kept, largest_index, true);
  } else {
    std::sort(displaced.begin(), displaced.end());
  }
  std::size_t w = c, a = kept, d = displaced.size();
  while (d > 0) {
    --w;
    if (a > 0 && pair(a - 1) > displaced[d - 1]) {
      --a;
      ks[w] = ks[a];
      is[w] = is[a];
    } else {
      --d;
      ks[w] = static_cast<uint32_t>(displaced[d] >> 32);
      is[w] = static_cast<uint32_t>(displaced[d]);
    }
  }
}

}  // namespace

// The share's samples for the merge's split are taken here, by the thread that sorted it:
// read by the one thread that plans the merge, they were lines other cores had just
// written, and the pool waited on them.
void host_sort_share(HostSortShares& job, uint32_t share) {
  sort_share(job, share);
  const uint32_t parts = job.parts;
  const uint32_t begin = job.share_begin(share), len = job.share_begin(share + 1) - begin;
  for (uint32_t k = 0; k < parts; ++k)
    job.samples[std::size_t{share} * parts + k] =
        job.pair_at(begin + static_cast<uint32_t>(uint64_t{k} * len / parts));
}

// Splits the output by the pairs sampled evenly from every sorted share; writes the padding
// past the count where the last call left keys. Where each part starts in each share is
// left to the parts themselves: found by one thread here, those searches (two per share
// and part, each waiting on lines other cores wrote) and the samples' reads kept the pool
// waiting for some 30 us a step at 100,000 keys in 16 shares.
// Every share's samples come in order (taken along its sorted stretch), so they are merged
// run by run rather than sorted: this runs on one thread while the pool waits.
uint32_t host_sort_merge_plan(HostSortShares& job) {
  std::vector<uint64_t>& room = job.samples_room;
  room.resize(job.samples.size());
  const std::size_t n = job.samples.size();
  for (std::size_t width = job.parts; width < n; width *= 2) {
    for (std::size_t a = 0; a < n; a += 2 * width) {
      const std::size_t m = std::min(n, a + width), b = std::min(n, a + 2 * width);
      std::merge(job.samples.begin() + a, job.samples.begin() + m, job.samples.begin() + m,
                 job.samples.begin() + b, room.begin() + a);
    }
    job.samples.swap(room);
  }
  HostSortScratch& scratch = *job.scratch;
  for (std::size_t j = job.count; j < std::max<std::size_t>(job.count, scratch.padded_from[0]); ++j) {
    job.keys_out[j] = 0xFFFFFFFFu;
    job.values_out[j] = 0;
  }
  scratch.padded_from[0] = job.count;
  return job.parts;
}

namespace {

// Where part t starts in share s: its first pair not below the part's sample (the share's
// start for the first part, its end past the last).
uint32_t part_start_in_share(const HostSortShares& job, uint32_t t, uint32_t s) {
  const uint32_t parts = job.parts;
  const uint32_t begin = job.share_begin(s), end = job.share_begin(s + 1);
  if (t == 0) return begin;
  if (t >= parts) return end;
  const uint64_t split = job.samples[std::size_t{t} * job.samples.size() / parts];
  uint32_t lo = begin, hi = end;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (job.pair_at(mid) < split) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// Part t of the output: the smallest head of the shares' runs, one pair at a time. The
// shares are stretches of the last order, which mostly still is the order, so a part's
// pairs come in long stretches from one run: that run gives pairs as long as they lie below
// every other run's head, and the heads are only compared again when one does not.
void host_sort_merge_part(HostSortShares& job, uint32_t part) {
  const uint32_t shares = job.shares;
  uint32_t head[kMostShares], tail[kMostShares];
  uint32_t runs = 0;
  // The part's place in the output: the pairs of every share before it.
  uint32_t first = 0, last = 0;
  for (uint32_t s = 0; s < shares; ++s) {
    const uint32_t begin = job.share_begin(s);
    const uint32_t a = part_start_in_share(job, part, s);
    const uint32_t b = part_start_in_share(job, part + 1, s);
    first += a - begin;
    last += b - begin;
    if (a == b) continue;
    head[runs] = a;
    tail[runs] = b;
    ++runs;
  }
  const uint32_t* const values = job.values.data();
  uint32_t* const keys_out = job.keys_out.data();
  uint32_t* const values_out = job.values_out.data();
  uint32_t* const order = job.scratch->order[0].data();
  for (uint32_t o = first; o < last;) {
    uint32_t best = 0;
    uint64_t p = job.pair_at(head[0]);
    uint64_t bound = ~uint64_t{0};  // the smallest head of the other runs
    for (uint32_t r = 1; r < runs; ++r) {
      const uint64_t q = job.pair_at(head[r]);
      if (q < p) {
        bound = p;
        best = r;
        p = q;
      } else if (q < bound) {
        bound = q;
      }
    }
    // No two pairs are equal (their indices differ), so this is the one-at-a-time merge.
    for (;;) {
      const auto i = static_cast<uint32_t>(p);
      keys_out[o] = static_cast<uint32_t>(p >> 32);
      values_out[o] = values[i];
      order[o] = i;
      ++o;
      if (++head[best] == tail[best]) {
        --runs;
        head[best] = head[runs];
        tail[best] = tail[runs];
        break;
      }
      p = job.pair_at(head[best]);
      if (p > bound || o == last) break;
    }
  }
}

}  // namespace tarvik
