// Broad phases; see lbvh.h.
#include "broad_phase/lbvh.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/stop.h"
#include "broad_phase/host_domain.h"
#include "compute/cpu_kernel_runner.h"
#include "records.h"

namespace tarvik {

namespace {
using I = KernelId;
namespace rec = tarvik_rbd_shaders2d;

const Kernel& bp(const LbvhKernels& k, KernelId id) { return group_kernel(k.broad_phase, id); }

// Colliders one invocation of the CPU back end's pair search takes (see lbvh_find_pairs):
// at most this many, and fewer where the workgroups (64 invocations each) would otherwise
// be too few for the pool's threads to share them evenly: a search of 10k colliders in
// runs of 8 is 20 workgroups, and 8 threads then end up to a third of a share apart. The
// phase ends with its last workgroup, so a workgroup is kept to about an eighth of a
// thread's share: with a quarter (40 workgroups of some 40 us at 10k on 8 threads) the
// last thread still finished 40-60 us after the first.
constexpr uint32_t kCpuQueriesPerInvocation = 8;
constexpr uint32_t kCpuMinQueriesPerInvocation = 2;
constexpr uint32_t kCpuPairWorkgroupsPerThread = 8;

uint32_t cpu_queries_per_invocation(uint32_t colliders) {
  const uint32_t threads = sorvane::kl::pool_concurrency();
  if (threads == 1) return kCpuQueriesPerInvocation;
  const uint64_t wanted = uint64_t{64} * kCpuPairWorkgroupsPerThread * threads;
  return static_cast<uint32_t>(std::clamp<uint64_t>(colliders / wanted, kCpuMinQueriesPerInvocation,
                                                    kCpuQueriesPerInvocation));
}

sorvane::Status reset_pairs(const LbvhKernels& k, Pass& pass, DeviceArray& pair_count) {
  return launch_kernel(pass, bp(k, I::gpu_lbvh_reset_collision_pairs),
                       I::gpu_lbvh_reset_collision_pairs, threads(1), {&pair_count});
}

sorvane::Status flat_list_dispatch(const LbvhKernels& k, Pass& pass, PairOutputs out,
                                   const DeviceArray& state_counts) {
  return launch_kernel(pass, bp(k, I::gpu_flat_list_dispatch), I::gpu_flat_list_dispatch,
                       threads(1), {out.pair_count, out.pair_dispatch_args, &state_counts});
}

// Pairs per share of the ordering's copy: fewer and a share costs more to hand out than its
// pairs to copy.
constexpr uint32_t kPairsPerShare = 2048;
constexpr uint32_t kPairSharesPerThread = 4;

// On the CPU back end with several pool threads, the pair search's workgroups take their
// pair slots in whatever order the threads reach them, so the pairs (and with them the
// contacts and constraints) come out interleaved from every thread's stretch of the
// tree, a few at a time. Everything after works through the constraints in index order
// (the constraint update, the lists, the warm start's transfer), and a share of the index
// range then touches bodies all over the scene. The pairs are put back in the order one
// thread finds them: by the workgroup whose query found each pair, and within a workgroup
// in the order of their slots, which one thread took one after another. The search takes
// its slots a block at a time and notes, in the block's first slot of `heads`, its
// workgroup and length; so the blocks tile the slots, and moving whole blocks in the
// order (workgroup, first slot) puts every pair where the one-thread search puts it. Host
// work in one phase. The search also chains each workgroup's blocks and notes its pairs:
// on opening, one thread then only adds up the workgroups' places, and each unit copies
// one workgroup's chain. Where it could not (a list too short for every pair found), one
// thread steps from block to block and gives each its place, and the pairs are copied in
// shares of the slots, even in pairs whatever the blocks' lengths. The steps waited on a
// line other cores wrote at every block: 55 us of the 100k solid's step, the pool idle.
struct PairOrder {
  // Set when kept.
  const DeviceArray* found = nullptr;
  const DeviceArray* heads = nullptr;
  DeviceArray* pairs = nullptr;
  const DeviceArray* pair_count = nullptr;
  const DeviceArray* counts = nullptr;  // the state's counts: the pair list's room
  uint32_t groups = 1;  // workgroups of the search
  // Set up when the phase opens.
  std::span<const rec::ColliderPair> unordered;
  std::span<rec::ColliderPair> ordered;
  uint32_t m = 0, shares = 1;
  // Scratch that keeps its room from step to step: the blocks in slot order (first slot,
  // length, workgroup, then place), and per workgroup its next place.
  std::vector<uint32_t> block_first, block_count, block_place, cursor;
  // When the search chained each workgroup's blocks: the pair list's room, and per
  // workgroup its first block and place (then each unit copies a workgroup's chain).
  bool chained = false;
  uint32_t room = 0;
  std::span<const uint32_t> head_words;
  std::vector<uint32_t> group_first, group_place;

  uint32_t share_begin(uint32_t share) const {
    return static_cast<uint32_t>(uint64_t{share} * m / shares);
  }
};

// Every workgroup's place from the totals its chain notes; false when they cannot be used
// (a list too short for every pair found, which only the block-by-block steps handle).
bool open_chained_pair_order(PairOrder& o, uint32_t found) {
  const std::span<const rec::GpuStateCounts> c = host_span<const rec::GpuStateCounts>(*o.counts);
  if (c.empty()) return false;
  o.room = c[0].pair_capacity;
  if (o.head_words.size() / 2 < uint64_t{o.room} + o.groups || found > o.room ||
      found > o.unordered.size() || found > o.ordered.size())
    return false;
  o.group_first.resize(o.groups);
  o.group_place.resize(o.groups);
  uint64_t at = 0;
  for (uint32_t g = 0; g < o.groups; ++g) {
    o.group_first[g] = o.head_words[2 * std::size_t{o.room} + 2 * g];
    o.group_place[g] = static_cast<uint32_t>(at);
    at += o.head_words[2 * std::size_t{o.room} + 2 * g + 1];
  }
  if (at != found) sorvane::stop("the pair search's workgroups noted other pairs than it found");
  return true;
}

// Workgroup g's chain of blocks, copied to its place.
void copy_pair_chain(void* context, uint32_t g) {
  const PairOrder& o = *static_cast<const PairOrder*>(context);
  constexpr uint32_t kCountMask = (1u << kLbvhHeadCountBits) - 1u;
  constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
  uint32_t place = o.group_place[g];
  const uint32_t end = g + 1 < o.groups ? o.group_place[g + 1] : o.m;
  for (uint32_t b = o.group_first[g]; b != kNoBlock; b = o.head_words[std::size_t{o.room} + b]) {
    const uint32_t head = o.head_words[b];
    const uint32_t count = head & kCountMask;
    if (b >= o.m || count == 0 || count > o.m - b || head >> kLbvhHeadCountBits != g ||
        count > end - place)
      sorvane::stop("a pair block's head is not one the search wrote");
    std::copy_n(o.unordered.data() + b, count, o.ordered.data() + place);
    place += count;
  }
  if (place != end) sorvane::stop("a pair search workgroup's blocks hold other pairs than it noted");
}

uint32_t open_pair_order(void* context) {
  PairOrder& o = *static_cast<PairOrder*>(context);
  o.unordered = host_span<const rec::ColliderPair>(*o.found);
  o.ordered = host_span<rec::ColliderPair>(*o.pairs);
  const std::span<const uint32_t> heads = host_span<const uint32_t>(*o.heads);
  o.head_words = heads;
  const uint32_t found = host_span<const uint32_t>(*o.pair_count)[0];
  o.chained = found != 0 && open_chained_pair_order(o, found);
  if (o.chained) {
    o.m = found;
    return o.groups;
  }
  // Pairs past the list's room were never written.
  o.m = static_cast<uint32_t>(std::min<std::size_t>({found, o.unordered.size(), o.ordered.size(),
                                                     heads.size()}));
  o.block_first.clear();
  o.block_count.clear();
  o.block_place.clear();
  o.cursor.assign(o.groups, 0);
  constexpr uint32_t kCountMask = (1u << kLbvhHeadCountBits) - 1u;
  // The heads lie up to a block apart, on lines the search's threads wrote, and each step
  // of the hop waits for its head: alone, it would wait for one line at a time to come
  // from another core. The blocks tile the slots, so the lines some way ahead are asked
  // for while the hop works through the ones before them.
  constexpr uint32_t kHeadsAhead = 2048;
  constexpr uint32_t kHeadsPerLine = 16;
  uint32_t asked = 0;
  for (uint32_t p = 0; p < o.m;) {
    for (const uint32_t ahead = std::min(p + kHeadsAhead, o.m); asked < ahead; asked += kHeadsPerLine)
      __builtin_prefetch(heads.data() + asked);
    const uint32_t head = heads[p];
    const uint32_t group = head >> kLbvhHeadCountBits;
    // The last block may run past the list's room.
    const uint32_t count = std::min(head & kCountMask, o.m - p);
    if (count == 0 || group >= o.groups) sorvane::stop("a pair block's head is not one the search wrote");
    o.block_first.push_back(p);
    o.block_count.push_back(count);
    o.block_place.push_back(group);
    o.cursor[group] += count;
    p += count;
  }
  uint32_t at = 0;
  for (uint32_t& c : o.cursor) {
    const uint32_t count = c;
    c = at;
    at += count;
  }
  for (std::size_t b = 0; b < o.block_place.size(); ++b) {
    uint32_t& place = o.block_place[b];
    const uint32_t group = place;
    place = o.cursor[group];
    o.cursor[group] += o.block_count[b];
  }
  // Up to four shares a pool thread, where each still holds thousands of pairs: with one,
  // the phase waited for a share on a core another program slowed.
  const uint32_t threads = std::max<uint32_t>(1, sorvane::kl::pool_concurrency());
  o.shares = std::clamp<uint32_t>(o.m / kPairsPerShare, 1, kPairSharesPerThread * threads);
  if (o.shares > threads) o.shares -= o.shares % threads;
  return o.block_first.empty() ? 0 : o.shares;
}

// Share s: the slots [share_begin(s), share_begin(s + 1)), from the block that holds the
// first on.
void copy_pair_share(void* context, uint32_t share) {
  const PairOrder& o = *static_cast<const PairOrder*>(context);
  if (o.chained) return copy_pair_chain(context, share);
  const rec::ColliderPair* const from = o.unordered.data();
  rec::ColliderPair* const to = o.ordered.data();
  const uint32_t begin = o.share_begin(share), end = o.share_begin(share + 1);
  if (begin >= end) return;
  std::size_t b = static_cast<std::size_t>(
      std::upper_bound(o.block_first.begin(), o.block_first.end(), begin) - o.block_first.begin() - 1);
  for (; b < o.block_first.size() && o.block_first[b] < end; ++b) {
    const uint32_t first = std::max(o.block_first[b], begin);
    const uint32_t last = std::min(o.block_first[b] + o.block_count[b], end);
    std::copy_n(from + first, last - first, to + o.block_place[b] + (first - o.block_first[b]));
  }
}
// The CPU back end's reduction of the domains, as host work: every lane's fold in chunks of
// consecutive colliders, then the chunks joined and halved as one unit. A large scene's
// poses were written by every pool thread, each a stretch of them; read by one, they would
// keep the others waiting, and read in strides they would pass between the cores. A block
// of 1024 poses is a few microseconds' fold: with 2048, a 10k scene took half the threads
// of an eight-thread pool and left the others waiting for them.
constexpr uint32_t kDomainBlocksAtMost = 8;
constexpr uint64_t kPosesPerDomainBlock = 1024;
// From this many poses a block, two blocks a pool thread (up to kDomainBlocksWhenLarge):
// with one, the phase waited for a block on a core another program slowed, and the
// halving's extra lanes cost less than that (100k colliders on 8 threads, fold and halving:
// 56 -> 47 us).
constexpr uint64_t kPosesPerBlockForTwoPerThread = 4096;
constexpr uint32_t kDomainBlocksWhenLarge = 16;

struct DomainWork {
  const DeviceArray* poses = nullptr;
  const DeviceArray* counts = nullptr;
  DeviceArray* domains = nullptr;
  // Set when the first step opens.
  std::span<const rec::GpuPose> pose_span;
  rec::GpuStateCounts c{};
  uint32_t blocks = 1;
  // Scratch that keeps its room from step to step: every block's lane folds.
  std::vector<glm::vec2> lo, hi;
  std::vector<uint8_t> flags;

  std::size_t lanes() const { return std::size_t{c.env_count} * kLbvhDomainLanes; }
  // Block b's first collider: whole groups of 128, the blocks as even as they come.
  uint32_t block_begin(uint32_t b) const {
    const uint32_t groups = (c.active_colliders + kLbvhDomainLanes - 1) / kLbvhDomainLanes;
    return static_cast<uint32_t>(uint64_t{b} * groups / blocks) * kLbvhDomainLanes;
  }
};

uint32_t open_domain_lanes(void* context) {
  DomainWork& w = *static_cast<DomainWork*>(context);
  const std::span<const rec::GpuStateCounts> c = host_span<const rec::GpuStateCounts>(*w.counts);
  if (c.empty()) sorvane::stop("LBVH domain: the state counts hold no record");
  w.c = c[0];
  w.pose_span = host_span<const rec::GpuPose>(*w.poses);
  const uint64_t poses = uint64_t{w.c.env_count} * w.c.active_colliders;
  const uint32_t threads = std::max<uint32_t>(1, sorvane::kl::pool_concurrency());
  const uint32_t at_most = threads > 1 && poses / (2 * threads) >= kPosesPerBlockForTwoPerThread
                               ? std::min(2 * threads, kDomainBlocksWhenLarge)
                               : std::min(kDomainBlocksAtMost, threads);
  w.blocks = static_cast<uint32_t>(std::clamp<uint64_t>(poses / kPosesPerDomainBlock, 1, at_most));
  const std::size_t room = w.blocks * w.lanes();
  if (w.lo.size() < room) {
    w.lo.resize(room);
    w.hi.resize(room);
    w.flags.resize(room);
  }
  return w.blocks;
}

void reduce_domain_lanes(void* context, uint32_t block) {
  DomainWork& w = *static_cast<DomainWork*>(context);
  const std::size_t lanes = w.lanes();
  host_lbvh_domain_chunk(w.pose_span, w.c, w.block_begin(block), w.block_begin(block + 1),
                         std::span(w.lo).subspan(block * lanes, lanes),
                         std::span(w.hi).subspan(block * lanes, lanes),
                         std::span(w.flags).subspan(block * lanes, lanes));
}

uint32_t open_domain_halving(void*) { return 1; }

void halve_domain_lanes(void* context, uint32_t) {
  DomainWork& w = *static_cast<DomainWork*>(context);
  const std::size_t room = w.blocks * w.lanes();
  host_lbvh_domains_from_chunks(w.c, w.blocks, std::span(w.lo).first(room),
                                std::span(w.hi).first(room), std::span(w.flags).first(room),
                                host_span<rec::GpuAabb>(*w.domains));
}
}  // namespace

Lbvh lbvh_new(const Backend& b, uint32_t usage) {
  Lbvh l;
  l.usage = usage;
  const uint32_t zero = 0;
  l.batch_sizes = array_from(b, &zero, 4, 1, usage);
  l.domains = array_zeroed_of<rec::GpuAabb>(b, 1, usage);
  l.morton_codes = array_zeroed_of<uint32_t>(b, 0, usage);
  l.sorted_codes = array_zeroed_of<uint32_t>(b, 0, usage);
  l.leaf_indices = array_zeroed_of<uint32_t>(b, 0, usage);
  l.sorted_leaf_indices = array_zeroed_of<uint32_t>(b, 0, usage);
  l.nodes = array_zeroed_of<rec::GpuLbvhNode>(b, 0, usage);
  l.skips = array_zeroed_of<uint32_t>(b, 0, usage);
  l.arrivals = array_zeroed_of<uint32_t>(b, 0, usage);
  l.pair_heads = array_zeroed_of<uint32_t>(b, 0, usage);
  l.no_heads = array_zeroed_of<uint32_t>(b, 0, usage);
  l.sort = radix_sort_new(b);
  l.aabbs = array_zeroed_of<rec::GpuAabb>(b, 0, usage);
  return l;
}

sorvane::Status lbvh_build(const LbvhKernels& k, const Backend& b, Encoder& encoder, Lbvh& l,
                           uint32_t n_slots, uint32_t a, uint32_t e,
                           const DeviceArray& world_poses, const DeviceArray& vertices,
                           const DeviceArray& shapes, const DeviceArray& counts) {
  if (e > element_count(l.domains)) l.domains = array_zeroed_of<rec::GpuAabb>(b, e, l.usage);
  if (uint64_t{2} * n_slots > element_count(l.nodes)) {
    l.morton_codes = array_zeroed_of<uint32_t>(b, n_slots, l.usage);
    l.sorted_codes = array_zeroed_of<uint32_t>(b, n_slots, l.usage);
    const uint32_t per_env = e == 0 ? 0 : n_slots / e;
    std::vector<uint32_t> leaves;
    leaves.reserve(static_cast<std::size_t>(per_env) * e);
    for (uint32_t env = 0; env < e; ++env)
      for (uint32_t i = 0; i < per_env; ++i) leaves.push_back(i);
    l.leaf_indices = array_of<uint32_t>(b, leaves, l.usage);
    l.sorted_leaf_indices = array_zeroed_of<uint32_t>(b, n_slots, l.usage);
    l.nodes = array_zeroed_of<rec::GpuLbvhNode>(b, 2 * n_slots, l.usage);
    if (b.kind == BackendKind::cpu) {
      l.skips = array_zeroed_of<uint32_t>(b, 2 * n_slots, l.usage);
      l.arrivals = array_zeroed_of<uint32_t>(b, n_slots, l.usage);
    }
    const std::vector<uint32_t> sizes(e, per_env);
    l.batch_sizes = array_of<uint32_t>(b, sizes, l.usage | kUsageCopyDst);
    l.batch_sizes_key.reset();
  }
  if (!l.batch_sizes_key || *l.batch_sizes_key != std::make_pair(a, e)) {
    const std::vector<uint32_t> sizes(e, a);
    array_write(b, l.batch_sizes, 0, sizes.data(), e);
    l.batch_sizes_key = std::make_pair(a, e);
  }
  // From the domains to the refits (the one-climb build on the CPU back end): one region of
  // the pool there (see KeptLaunches), unless the caller keeps the launches for a region of
  // its own. The domains and the sort are host work between its launches.
  KeptLaunches kept(encoder, pool_regions_pay(b));
  {
    Pass pass(encoder, "[RBD] lbvh-compute-domain");
    if (pass.backend().kind == BackendKind::cpu) {
      // Host memory already: reduce without the kernel's barriers, once the launches kept
      // before it have placed the colliders.
      thread_local DomainWork w;
      w.poses = &world_poses;
      w.counts = &counts;
      w.domains = &l.domains;
      run_host_work(pass, HostWork{&open_domain_lanes, &reduce_domain_lanes, &w});
      run_host_work(pass, HostWork{&open_domain_halving, &halve_domain_lanes, &w});
    } else {
      sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_compute_domain),
                                      I::gpu_lbvh_compute_domain, threads(1, e),
                                      {&world_poses, &l.domains, &counts});
      if (!s.ok()) return s;
    }
  }
  {
    Pass pass(encoder, "[RBD] lbvh-compute-morton");
    sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_compute_morton),
                                      I::gpu_lbvh_compute_morton, threads(a, e),
                                      {&world_poses, &l.domains, &l.morton_codes, &counts});
    if (!s.ok()) return s;
  }
  {
    Pass pass(encoder, "[RBD] lbvh-sort-dispatch");
    sorvane::Status s = radix_sort(k.sort, b, pass, l.sort, l.morton_codes, l.leaf_indices,
                                   l.batch_sizes, 32, e, l.sorted_codes, l.sorted_leaf_indices);
    if (!s.ok()) return s;
  }
  if (b.kind == BackendKind::cpu) {
    // The CPU back end builds the tree, links its nodes for the pair search and fits the
    // boxes in one climb from the leaves.
    Pass pass(encoder, "[RBD] lbvh-build");
    sorvane::Status s = launch_kernel(
        pass, bp(k, I::gpu_lbvh_build_refit_linked), I::gpu_lbvh_build_refit_linked, threads(a, e),
        {&l.sorted_codes, &l.nodes, &counts, &l.skips, &l.sorted_leaf_indices, &world_poses,
         &shapes, &l.arrivals, &vertices});
    if (!s.ok()) return s;
    kept.run();  // within the pass, whose span then holds the region's
    return sorvane::ok_status();
  }
  {
    Pass pass(encoder, "[RBD] lbvh-build");
    sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_build), I::gpu_lbvh_build,
                                      threads(a > 0 ? a - 1 : 0, e),
                                      {&l.sorted_codes, &l.nodes, &counts});
    if (!s.ok()) return s;
  }
  {
    Pass pass(encoder, "[RBD] lbvh-refit_leaves");
    sorvane::Status s = launch_kernel(
        pass, bp(k, I::gpu_lbvh_refit_leaves), I::gpu_lbvh_refit_leaves, threads(a, e),
        {&world_poses, &shapes, &l.sorted_leaf_indices, &l.nodes, &counts, &vertices});
    if (!s.ok()) return s;
  }
  {
    Pass pass(encoder, "[RBD] lbvh-refit-internal");
    // One workgroup per environment, whose barriers order the levels.
    sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_refit_internal),
                                      I::gpu_lbvh_refit_internal, threads(1, e),
                                      {&l.nodes, &counts});
    if (!s.ok()) return s;
    kept.run();  // within the pass, whose span then holds the region's
  }
  return sorvane::ok_status();
}

sorvane::Status lbvh_find_pairs(const LbvhKernels& k, Pass& pass, Lbvh& l, uint32_t a,
                                uint32_t e, const DeviceArray& counts, PairOutputs out,
                                PairFilters f) {
  sorvane::Status s = reset_pairs(k, pass, *out.pair_count);
  if (!s.ok()) return s;
  // The search takes its pair slots a buffer at a time. One collider per invocation finds
  // only a few pairs, so every invocation would take slots on its own; on the CPU back end
  // each invocation searches for a run of neighbouring colliders, which fills its buffer
  // and spares the shared counter most of its atomic adds. The pairs are the same, in
  // about Morton order; on the GPU (and for several environments) in whatever order the
  // adds give.
  const bool cpu = pass.backend().kind == BackendKind::cpu;
  const uint32_t per_invocation = cpu ? cpu_queries_per_invocation(a) : 1;
  // One environment's pairs found by several threads are put in one thread's order after
  // (see PairOrder); the search then writes them to a list of their own.
  const bool order = cpu && e == 1 && sorvane::kl::pool_concurrency() > 1;
  // Workgroups of 64 invocations, as the kernel declares them.
  const uint32_t groups = ((a + per_invocation - 1) / per_invocation + 63) / 64;
  if (order && element_count(l.found_pairs) < element_count(*out.collision_pairs))
    l.found_pairs = array_zeroed_of<rec::ColliderPair>(pass.backend(),
                                                       element_count(*out.collision_pairs), l.usage);
  // The heads, then the links of every workgroup's chain of blocks and its first block
  // and pairs (see the search's PairSender).
  const uint64_t heads_room = 2 * uint64_t{element_count(*out.collision_pairs)} + 2 * uint64_t{groups};
  if (order && element_count(l.pair_heads) < heads_room)
    l.pair_heads = array_zeroed_of<uint32_t>(pass.backend(), static_cast<uint32_t>(heads_room), l.usage);
  // The CPU back end walks the links its build made (the same pairs in the same order).
  DeviceArray* const found = order ? &l.found_pairs : out.collision_pairs;
  s = cpu ? launch_kernel(pass, bp(k, I::gpu_lbvh_find_collision_pairs_linked),
                          I::gpu_lbvh_find_collision_pairs_linked, workgroups(groups, e),
                          {&l.nodes, found, out.pair_count, f.collision_groups, &counts,
                           f.collider_parent_ids, &l.skips, order ? &l.pair_heads : &l.no_heads})
          : launch_kernel(pass, bp(k, I::gpu_lbvh_find_collision_pairs),
                          I::gpu_lbvh_find_collision_pairs, workgroups(groups, e),
                          {&l.nodes, found, out.pair_count, f.collision_groups, &counts,
                           f.collider_parent_ids});
  if (!s.ok()) return s;
  if (order) {
    thread_local PairOrder o;
    o.found = &l.found_pairs;
    o.heads = &l.pair_heads;
    o.pairs = out.collision_pairs;
    o.pair_count = out.pair_count;
    o.counts = &counts;
    o.groups = std::max(1u, groups);
    run_host_work(pass, HostWork{&open_pair_order, &copy_pair_share, &o});
  }
  return flat_list_dispatch(k, pass, out, counts);
}

sorvane::Status brute_force_find_pairs(const LbvhKernels& k, const Backend& b, Pass& pass,
                                       Lbvh& l, uint32_t n_slots, uint32_t a, uint32_t e,
                                       const DeviceArray& world_poses, const DeviceArray& vertices,
                                       const DeviceArray& shapes, const DeviceArray& counts,
                                       PairOutputs out, PairFilters f,
                                       const DeviceArray& sim_params) {
  if (element_count(l.aabbs) < n_slots) l.aabbs = array_zeroed_of<rec::GpuAabb>(b, n_slots, l.usage);
  const uint32_t n = a * e;
  sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_bf_compute_aabbs), I::gpu_bf_compute_aabbs,
                                    threads(n), {&world_poses, &shapes, &l.aabbs, &counts, &vertices});
  if (!s.ok()) return s;
  s = reset_pairs(k, pass, *out.pair_count);
  if (!s.ok()) return s;
  s = launch_kernel(pass, bp(k, I::gpu_bf_find_pairs), I::gpu_bf_find_pairs, threads(a * n),
                    {&l.aabbs, out.collision_pairs, out.pair_count, f.collision_groups, &counts,
                     f.collider_parent_ids, &sim_params});
  if (!s.ok()) return s;
  return flat_list_dispatch(k, pass, out, counts);
}

}  // namespace tarvik
