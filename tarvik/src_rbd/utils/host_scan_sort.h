// The CPU back end's form of the two general-purpose device primitives: an exclusive
// prefix sum per batch and a stable per-batch key/value sort. On the CPU back end the
// arrays are host memory already, so the multi-pass kernel algorithms would only add
// copies; these run on the calling thread over the arrays in place.
//
// Data flow: PrefixSum::dispatch and RadixSort::sort call these with the host memory of
// their arrays when the pass is a CPU pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvik {

// Every one of `batches` (0 counts as 1) consecutive segments of len = size / batches
// elements becomes its exclusive prefix sum, wrapping modulo 2^32; trailing elements past
// batches * len are left alone.
void host_exclusive_scan(std::span<uint32_t> data, uint32_t batches);

// What one sorter keeps between calls. The keys a step sorts (Morton codes of bodies that
// moved a little) come mostly in the order the last call found, so each batch's order is
// kept and tried first; and the padding past the count, which only this sort writes into
// its output, is written again only where the count shrank.
struct HostSortScratch {
  std::vector<uint32_t> buffer;            // the radix passes' keys and indices
  std::vector<uint64_t> kept, displaced;   // (key, index) pairs of the ordered try
  std::vector<std::vector<uint32_t>> order;  // per batch: the last order, indices into it
  std::vector<uint32_t> padded_from;         // per batch: the output holds padding from here
  const uint32_t* keys_out = nullptr;        // the output the padding was written into
  const uint32_t* values_out = nullptr;
  std::size_t stride = 0;
};

// Batch b (0 counts as 1 batch) is the segment b * stride .. of keys/values with
// stride = keys.size() / batches. Its first counts[b] keys are sorted stably by the whole
// u32 key into keys_out/values_out; the rest of the segment gets key 0xFFFFFFFF, value 0.
// `scratch` is reused between batches and calls: give every sorter its own (it remembers
// the sorter's last order and output, which nothing else may write between calls).
void host_sort_batches(std::span<const uint32_t> keys, std::span<const uint32_t> values,
                       std::span<const uint32_t> counts, uint32_t batches,
                       std::span<uint32_t> keys_out, std::span<uint32_t> values_out,
                       HostSortScratch& scratch);

// The single-batch sort of host_sort_batches in steps that can run on several threads, for
// the steps where the last order is known (the count and the output have not changed): the
// last order is cut into shares, each share is sorted on its own (its keys come nearly in
// order), and the sorted shares are merged in parts of the output split by sampled keys.
// The result, padding and what the scratch remembers equal host_sort_batches' to the bit:
// the keys are ordered by (key, index), which is what a stable sort by key gives.
//
// host_sort_shares_plan (one thread) says how many shares there are: 0 when the sort
// cannot go in shares (call host_sort_batches instead). Then host_sort_share runs for
// every share, in any order and on any threads; then host_sort_merge_plan (one thread)
// says how many parts follow, and host_sort_merge_part runs for every part, likewise.
struct HostSortShares {
  std::span<const uint32_t> keys, values;
  std::span<uint32_t> keys_out, values_out;
  HostSortScratch* scratch = nullptr;
  uint32_t count = 0, shares = 0;
  // Parts of the merge: a multiple of the shares (see host_sort_shares_plan).
  uint32_t parts = 0;
  // Every share's keys and indices, sorted in place: in the scratch's radix buffer, which
  // the first sort of this count has made (no room of their own at 100,000 keys).
  uint32_t* sorted_keys = nullptr;
  uint32_t* sorted_index = nullptr;
  // Room kept from call to call: the pairs each share could not keep in order; the sampled
  // pairs, sorted, whose evenly spaced ones split the output into parts, and the room their
  // sort merges them through.
  std::vector<std::vector<uint64_t>> displaced;
  std::vector<uint64_t> samples, samples_room;

  uint32_t share_begin(uint32_t share) const {
    return static_cast<uint32_t>(uint64_t{share} * count / shares);
  }
  // The (key, index) pair at j, ordered as the stable sort orders them.
  uint64_t pair_at(uint32_t j) const { return uint64_t{sorted_keys[j]} << 32 | sorted_index[j]; }
};

uint32_t host_sort_shares_plan(std::span<const uint32_t> keys, std::span<const uint32_t> values,
                               std::span<const uint32_t> counts, uint32_t batches,
                               std::span<uint32_t> keys_out, std::span<uint32_t> values_out,
                               HostSortScratch& scratch, uint32_t most_shares,
                               HostSortShares& job);
void host_sort_share(HostSortShares& job, uint32_t share);
uint32_t host_sort_merge_plan(HostSortShares& job);
void host_sort_merge_part(HostSortShares& job, uint32_t part);

}  // namespace tarvik
