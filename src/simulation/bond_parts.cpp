// The bond passes' parts and their run on the pool; see bond_parts.h.
#include "simulation/bond_parts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <thread>

#include "pool/worker_pool.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"

namespace sorvane {

namespace {

constexpr uint32_t NONE = UINT32_MAX;

// A mixed body's mark while its dealt groups are looked for (see find_turned_ends).
constexpr uint8_t TURNED = 2;

// The most parts, and passes, a run keeps its counts for (on the caller's stack).
constexpr uint32_t MOST_PARTS = 64;
constexpr uint32_t MOST_PASSES = 32;  // keeps the stamps of a run far from wrapping

// A part takes up to this many of its groups at once: their waits first, then the groups in
// one run of the side-by-side passes, which then ask for their ends ahead as in group order.
// A batch ends anyway at the first group that would wait, and a part's groups wait only
// where its band meets another: long batches keep the passes' look-ahead going across
// most of a band, where runs of eight restarted it (and the calls) every few groups.
constexpr uint32_t BATCH = 128;

// A part marks its groups done when a batch ends, but a group another part waits on can
// instead be marked as the batch takes it, so that the other part goes on (or its next
// batch runs on past it) without waiting out the rest of the batch. Where the parts often
// wait on each other (the bonds break and form by thousands, and each pass's chains of
// bonds cross the band lines at most levels) that shortens each crossing; where they seldom
// do, each early mark takes a line of stamps from the core that is reading it, for no
// gain, and the waiting part then runs close behind the other, meeting more waits. So a
// run marks as it goes after a run whose batches were short: shorter than this many
// groups on average, or, in a run that marked as it went (which shortens its batches
// itself), shorter than the second.
constexpr uint64_t BATCHES_SHORTER_THAN = 80, MARKED_BATCHES_SHORTER_THAN = 36;

// The buckets of bodies the bands of parts are cut from.
constexpr std::size_t BAND_BUCKETS = 4096;

// From this many groups (a deal's, or a frame's captures in churn) the waits' look for
// the ends in two parts runs on the pool, in pieces of the second.
constexpr uint32_t POOLED_MIXED_LOOK_GROUPS = 4096;
constexpr std::size_t MIXED_LOOK_GRAIN = 512;

// A wait spins this many times on the processor's pause and then yields its core between
// looks: on a busy machine the thread it waits for may be the one without a core.
constexpr uint32_t SPINS_BEFORE_YIELD = 4096;

// One part's progress, written only by the thread that holds it (taking it acquires what
// the last holder left, letting it go releases it).
struct alignas(64) PartProgress {
  std::atomic<uint32_t> taker{0};  // 0 while no thread holds it, else the holder's number
  std::atomic<bool> done{false};
  uint32_t pass = 0;
  uint32_t at = 0;  // its next group in the pass, counted from its first
  uint32_t batches = 0;  // in the run
  bool moved = false;
};

bool take(PartProgress& q, uint32_t me) {
  uint32_t free = 0;
  return q.taker.load(std::memory_order_relaxed) == 0 &&
         q.taker.compare_exchange_strong(free, me, std::memory_order_acquire);
}

struct PartsRun {
  BondParts& s;
  uint32_t passes = 0;  // position passes; the last pass comes after them
  void* context = nullptr;
  BondPartBatch batch = nullptr;
  uint32_t base = 0;
  bool mark_as_taken = false;  // the awaited groups, as the batches take them
  alignas(64) std::atomic<uint32_t> next_part{0};
  std::atomic<bool> any{false};
  std::array<PartProgress, MOST_PARTS> part{};
};

// A group's stamp, by its entry in the parts' list: each part writes its own run of
// stamps. Stamps by group would lie side by side for the parts' groups of one level, and
// every part's writes would pass the same lines between the cores.
std::atomic_ref<uint32_t> stamp(PartsRun& r, uint32_t entry) {
  return std::atomic_ref<uint32_t>(r.s.stamps[entry]);
}

void advance(PartsRun& r, uint32_t me, uint32_t p, uint32_t until_entry, uint32_t until_stamp);

// Waits until the group at `entry` has `value` as its stamp. A part no thread holds (its thread not
// started yet, or it was run this way by another) is run here up to the group and let go
// again, for a thread that starts later to take on. A part a thread holds is never one on
// this thread's way down: those stand at later groups than the one waited for.
void wait_for(PartsRun& r, uint32_t me, uint32_t entry, uint32_t value) {
  uint32_t spins = 0;
  while (stamp(r, entry).load(std::memory_order_acquire) < value) {
    const uint32_t p = r.s.part_of[r.s.groups[entry]];
    PartProgress& q = r.part[p];
    if (take(q, me)) {
      advance(r, me, p, entry, value);
      q.taker.store(0, std::memory_order_release);
      continue;
    }
    if (++spins < SPINS_BEFORE_YIELD) {
      pool::cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

// Runs part p's next batch (or ends its passes).
void step(PartsRun& r, uint32_t me, uint32_t p) {
  PartProgress& q = r.part[p];
  const BondParts& s = r.s;
  if (q.pass > r.passes) {
    q.done.store(true, std::memory_order_relaxed);
    return;
  }
  const uint32_t first = s.part_starts[p], count = s.part_ends[p] - first;
  // The batch ends before the first group after its first that would have to wait: only
  // the part's next group may wait, for what it waits on may itself wait on that group.
  const uint32_t from = first + q.at;
  uint32_t to = std::min(from + BATCH, first + count);
  for (uint32_t e = from; e < to; ++e) {
    const uint32_t g = s.groups[e];
    for (uint32_t i = s.wait_starts[g]; i < s.wait_ends[g]; ++i) {
      const uint32_t w = s.waits[i];
      const bool previous_pass = (w & 1u) != 0;
      if (previous_pass && q.pass == 0) continue;
      const uint32_t value = r.base + q.pass + (previous_pass ? 0u : 1u);
      if (e > from) {
        if (stamp(r, w >> 1).load(std::memory_order_acquire) >= value) continue;
        to = e;
        break;
      }
      wait_for(r, me, w >> 1, value);
    }
  }
  const GroupMarks marks{r.mark_as_taken ? r.s.stamps.data() + from : nullptr, r.base + q.pass + 1,
                         s.awaited.data() + from};
  if (to > from && r.batch(r.context, std::span(s.groups).subspan(from, to - from), q.pass, marks)) {
    q.moved = true;
  }
  // Only the stamps of groups another part waits on are ever read, and a batch that marks
  // as it goes has stamped those itself: a stamp stored again takes its line back from the
  // core that waits on it, and one stored for no reader dirties a line for nothing. (The
  // others keep stamps of earlier runs, below any a later run waits for.)
  const uint32_t done = r.base + q.pass + 1;
  for (uint32_t e = from; e < to; ++e) {
    if (s.awaited[e] == 0) continue;
    const std::atomic_ref<uint32_t> at = stamp(r, e);
    if (!r.mark_as_taken || at.load(std::memory_order_relaxed) != done) {
      at.store(done, std::memory_order_release);
    }
  }
  q.at += to - from;
  if (to > from) ++q.batches;
  if (q.at == count) {
    if (q.moved) r.any.store(true, std::memory_order_relaxed);
    ++q.pass;
    q.at = 0;
    q.moved = false;
  }
}

// Runs part p until the group at `until_entry` has `until_stamp` (NONE: until its passes end).
void advance(PartsRun& r, uint32_t me, uint32_t p, uint32_t until_entry, uint32_t until_stamp) {
  while (!r.part[p].done.load(std::memory_order_relaxed)) {
    if (until_entry != NONE &&
        stamp(r, until_entry).load(std::memory_order_acquire) >= until_stamp) {
      return;
    }
    step(r, me, p);
  }
}

void run_chunk(void* context, std::size_t begin, std::size_t end) {
  PartsRun& r = *static_cast<PartsRun*>(context);
  for (std::size_t chunk = begin; chunk < end; ++chunk) {
    const auto me = static_cast<uint32_t>(chunk + 1);
    // The next part no chunk took as its own: another thread may be running it for a
    // while, up to a group it waits for, and lets it go soon.
    for (;;) {
      const uint32_t p = r.next_part.fetch_add(1, std::memory_order_relaxed);
      if (p >= r.s.parts) break;
      PartProgress& q = r.part[p];
      for (uint32_t spins = 0; !q.done.load(std::memory_order_acquire) && !take(q, me);) {
        if (++spins < SPINS_BEFORE_YIELD) {
          pool::cpu_relax();
        } else {
          std::this_thread::yield();
        }
      }
      advance(r, me, p, NONE, 0);
    }
    // Parts that other chunks' threads ran part way and let go before their own chunks
    // got here: a chunk ends only when every part is done or held by another.
    for (bool more = true; more;) {
      more = false;
      for (uint32_t p = 0; p < r.s.parts; ++p) {
        if (!r.part[p].done.load(std::memory_order_acquire) && take(r.part[p], me)) {
          advance(r, me, p, NONE, 0);
          more = true;
        }
      }
    }
  }
}

}  // namespace

uint32_t bond_part_count(std::size_t groups, uint32_t passes) {
  const int threads = pool_concurrency();
  if (groups < BOND_PARTS_MIN_GROUPS || passes > MOST_PASSES || threads < BOND_PARTS_MIN_THREADS) {
    return 1;
  }
  return static_cast<uint32_t>(std::min(threads, static_cast<int>(MOST_PARTS)));
}

void cut_bond_bands(BondParts& s, std::span<const BondConstraint> listed, std::size_t bodies,
                    uint32_t bands) {
  s.bands = std::max(bands, 1u);
  assign_with_headroom(s.body_mixed, bodies, uint8_t{0});
  s.turned.clear();
  if (s.bands == 1) return;
  // The groups go level by level, and a level sweeps across the whole world, so a part of
  // consecutive groups would hold a strip across every body's neighbours and wait on the
  // part before it for most of a pass. A band of bodies (of places, where the list was made
  // in place order) waits on its neighbours only along the lines where they meet, and
  // every part is at work from early in the first pass on.
  // Buckets of a power of two bodies each: every bond's band is looked up as the groups
  // are made and dealt, by a shift rather than a division.
  s.bucket_shift = 0;
  while ((bodies >> s.bucket_shift) >= BAND_BUCKETS) ++s.bucket_shift;
  std::vector<uint32_t>& counts = s.bucket_counts;
  assign_with_headroom(counts, BAND_BUCKETS, 0u);
  // On one thread: the counts read the constraints the test just wrote on the pool, and
  // pull them in for the levels' walk, which writes each one's level next.
  for (const BondConstraint& c : listed) {
    ++counts[std::min<std::size_t>(c.first_body >> s.bucket_shift, BAND_BUCKETS - 1)];
  }
  assign_with_headroom(s.bucket_bands, BAND_BUCKETS, uint8_t{0});
  const uint64_t total = std::max<std::size_t>(listed.size(), 1);
  uint64_t below = 0;
  for (std::size_t b = 0; b < BAND_BUCKETS; ++b) {
    // The band of the bucket's middle bond.
    s.bucket_bands[b] = static_cast<uint8_t>(std::min<uint64_t>(s.bands - 1, (below + counts[b] / 2) * s.bands / total));
    below += counts[b];
  }
}

namespace {

void each_end(const BondLanes& l, auto f) {
  for (uint32_t j = 0; j < 8; ++j) {
    f(l.first_end[j] / BODY_RECORD_BYTES);
    f(l.second_end[j] / BODY_RECORD_BYTES);
  }
}

// The ends whose groups lie in more than one part (only they can make a group wait on
// another part; a body past the marks counts as such), a bit each in each_end's order.
// Each such body's last group seen is raised to g on the way: the groups are looked at
// side by side, each body's in no order.
uint32_t mixed_end_bits(BondParts& s, const BondLanes& l, uint32_t g) {
  const uint8_t* mixed = s.body_mixed.data();
  const std::size_t marked = s.body_mixed.size();
  uint32_t bits = 0, k = 0;
  each_end(l, [&](uint32_t b) {
    if (b >= marked || mixed[b] != 0) {
      bits |= 1u << k;
      std::atomic_ref<uint32_t> seen(s.body_seen[b]);
      uint32_t now = seen.load(std::memory_order_relaxed);
      while ((now == NONE || now < g) && !seen.compare_exchange_weak(now, g, std::memory_order_relaxed)) {
      }
    }
    ++k;
  });
  return bits;
}

// The ends of a group whose bits are set in `bits`, in each_end's order.
void each_listed_end(const BondLanes& l, uint32_t bits, auto f) {
  for (; bits != 0; bits &= bits - 1) {
    const auto k = static_cast<uint32_t>(std::countr_zero(bits));
    f(((k & 1u) != 0 ? l.second_end[k / 2] : l.first_end[k / 2]) / BODY_RECORD_BYTES);
  }
}

uint32_t band_part(const BondParts& s, const BondLanes& g) {
  return std::min(s.parts - 1, bond_band(s, g.first_end[0] / BODY_RECORD_BYTES));
}

// Sizes a by-body list for `bodies` bodies, the ones it had not held yet without a group.
void cover_bodies(std::vector<uint32_t>& v, std::size_t bodies) {
  if (v.size() >= bodies) return;
  if (bodies > v.capacity()) v.reserve(std::max(bodies, 2 * v.capacity()));
  v.resize(bodies, NONE);
}

// Group g waits on group `on` (in the pass before, with `previous_pass`), unless `on` is in
// its own part, which takes its groups in order anyway. A list that does not end the waits
// (a group dealt before, given a wait since) moves to their end, where it can grow.
void add_wait(BondParts& s, uint32_t g, uint32_t on, bool previous_pass) {
  if (on == g || s.part_of[on] == s.part_of[g]) return;
  const uint32_t w = s.entry_of[on] * 2 + (previous_pass ? 1u : 0u);
  s.awaited[s.entry_of[on]] = 1;
  const uint32_t start = s.wait_starts[g], end = s.wait_ends[g];
  const auto listed = s.waits.begin();
  if (std::find(listed + start, listed + end, w) != listed + end) return;
  const auto size = static_cast<uint32_t>(s.waits.size());
  if (end != size) {
    for (uint32_t i = start; i < end; ++i) {
      const uint32_t kept = s.waits[i];
      s.waits.push_back(kept);
    }
    s.waits_left += end - start;
    s.wait_starts[g] = size;
  }
  s.waits.push_back(w);
  s.wait_ends[g] = static_cast<uint32_t>(s.waits.size());
}

// Each group's waits from `from` on: on the group before it at each of its bodies, or at a
// body it is the first group of, on that body's last group a pass before. A body's first
// group dealt before `from` also waits on the body's new last group a pass before; its wait
// on the old last one stays, met by then anyway. Waits stay too where a group's lane of a
// body broke since: waiting on that group still waits on what it waited on, so the body's
// groups stay in order. `body_first` and `body_last` hold the dealt groups' bodies' first
// and last groups, and come out holding all groups'.
void list_waits(BondParts& s, std::span<const BondLanes> groups, uint32_t from) {
  const auto n = static_cast<uint32_t>(groups.size());
  // Most ends are of bodies in one part only: the groups are looked through for the mixed
  // ones first, side by side on the pool for many (a deal's 40,000 groups' 16 ends each
  // took one thread some 0.8 ms, as long again as the waits), each group's noted as bits,
  // and the waits are then listed in group order at those alone.
  std::vector<uint32_t>& mixed_ends = s.spare;  // by group from `from`
  resize_with_headroom(mixed_ends, n - from);
  for_each_item(n - from, n - from >= POOLED_MIXED_LOOK_GROUPS, [&](std::size_t i) {
    mixed_ends[i] = mixed_end_bits(s, groups[from + i], static_cast<uint32_t>(from + i));
  }, MIXED_LOOK_GRAIN);
  for (uint32_t g = from; g < n; ++g) {
    s.wait_starts[g] = s.wait_ends[g] = static_cast<uint32_t>(s.waits.size());
    each_listed_end(groups[g], mixed_ends[g - from], [&](uint32_t b) {
      const uint32_t before = s.body_last[b];
      if (before == g) return;
      s.body_last[b] = g;
      if (before != NONE) {
        add_wait(s, g, before, false);
      } else {
        s.body_first[b] = g;
        add_wait(s, g, s.body_seen[b], true);
      }
    });
  }
  if (from == 0) {
    std::fill(s.body_seen.begin(), s.body_seen.end(), NONE);
    return;
  }
  for (uint32_t g = from; g < n; ++g) {
    each_listed_end(groups[g], mixed_ends[g - from], [&](uint32_t b) {
      const uint32_t last = s.body_seen[b];
      if (last == NONE) return;
      s.body_seen[b] = NONE;
      if (s.body_first[b] < from) add_wait(s, s.body_first[b], last, true);
    });
  }
}

// Bodies that turned mixed since the deal had all their dealt groups in one part, their
// band's (a bond from another band would have marked them), and no wait was listed at them.
// Their first and last dealt groups are found in that part's entries, which are in group
// order, and the waits then listed at them are a deal afresh's: the first new group waits
// on the last dealt one, and the first dealt one on the new last a pass before. The parts
// are looked through side by side on the pool (a few bodies turn in most frame ends, in
// every band, and one thread would walk all groups' ends): each body is found in its
// own part only, so no two threads write one body's groups.
void find_turned_ends(BondParts& s, std::span<const BondLanes> groups, uint32_t dealt) {
  uint8_t* const mixed = s.body_mixed.data();
  std::array<uint32_t, MOST_PARTS> turned{};
  for (const uint32_t b : s.turned) {
    mixed[b] = TURNED;
    ++turned[std::min(s.parts - 1, bond_band(s, b))];
  }
  for_each_item(s.parts, true, [&](std::size_t p) {
    if (turned[p] == 0) return;
    for (uint32_t e = s.part_starts[p]; e < s.part_ends[p]; ++e) {
      const uint32_t g = s.groups[e];
      if (g >= dealt) break;
      each_end(groups[g], [&](uint32_t b) {
        if (mixed[b] != TURNED) return;
        if (s.body_first[b] == NONE) s.body_first[b] = g;
        s.body_last[b] = g;
      });
    }
  }, 1);
  for (const uint32_t b : s.turned) mixed[b] = 1;
  s.turned.clear();
}

// A part's room in the entries for `count` groups: room after them for the groups captured
// bonds append later on, which go to the part's end. Where bonds break and form by
// thousands, a frame's captures add some 200 groups to each part: with an eighth of a
// part's groups as room, 60 % of frame ends laid the parts out again (0.44 ms each); with
// half, 3 %. The room costs a few bytes a group.
uint32_t part_room(uint32_t count) { return count + count / 2 + 64; }

// Packs the dealt groups' waits again, without the ones lists left behind when they moved.
void pack_waits(BondParts& s) {
  s.spare.clear();
  for (uint32_t g = 0; g < s.dealt; ++g) {
    const auto start = static_cast<uint32_t>(s.spare.size());
    s.spare.insert(s.spare.end(), s.waits.begin() + s.wait_starts[g], s.waits.begin() + s.wait_ends[g]);
    s.wait_starts[g] = start;
    s.wait_ends[g] = static_cast<uint32_t>(s.spare.size());
  }
  std::swap(s.waits, s.spare);
  s.waits_left = 0;
}

// Lays the parts' entries out again, with room after each part's for `adding` more groups
// and then some. The groups keep their order and waits; the waits follow the entries, and
// are packed on the way.
void lay_out_parts(BondParts& s, const std::array<uint32_t, MOST_PARTS>& adding) {
  std::swap(s.groups, s.spare);
  std::array<uint32_t, MOST_PARTS + 1> old_starts{};
  std::copy(s.part_starts.begin(), s.part_starts.end(), old_starts.begin());
  for (uint32_t p = 0; p < s.parts; ++p) {
    const uint32_t count = s.part_ends[p] - old_starts[p];
    s.part_starts[p + 1] = s.part_starts[p] + part_room(count + adding[p]);
  }
  resize_with_headroom(s.groups, s.part_starts[s.parts]);
  for (uint32_t p = 0; p < s.parts; ++p) {
    uint32_t e = s.part_starts[p];
    for (uint32_t old = old_starts[p]; old < s.part_ends[p]; ++old, ++e) {
      s.groups[e] = s.spare[old];
      s.entry_of[s.spare[old]] = e;
    }
    s.part_ends[p] = e;
  }
  for (uint32_t& w : s.waits) w = s.entry_of[s.spare[w >> 1]] * 2 + (w & 1u);
  pack_waits(s);
  assign_with_headroom(s.awaited, s.part_starts[s.parts], uint8_t{0});
  for (const uint32_t w : s.waits) s.awaited[w >> 1] = 1;
  // Stamps left from earlier runs are all below the next run's, whichever entry they are at.
  resize_with_headroom(s.stamps, s.part_starts[s.parts]);
}

}  // namespace

void make_bond_parts(BondParts& s, std::span<const BondLanes> groups, std::size_t bodies,
                     uint32_t parts) {
  const auto n = static_cast<uint32_t>(groups.size());
  s.parts = parts;
  // Each group goes to the part of its band (see cut_bond_bands).
  resize_with_headroom(s.part_of, n);
  for (uint32_t g = 0; g < n; ++g) s.part_of[g] = static_cast<uint8_t>(band_part(s, groups[g]));
  // Each part's entries, with room after them.
  assign_with_headroom(s.part_starts, parts + 1, 0u);
  for (uint32_t g = 0; g < n; ++g) ++s.part_starts[s.part_of[g] + 1];
  for (uint32_t p = 0; p < parts; ++p) {
    s.part_starts[p + 1] = s.part_starts[p] + part_room(s.part_starts[p + 1]);
  }
  s.part_ends.assign(s.part_starts.begin(), s.part_starts.end() - 1);
  resize_with_headroom(s.groups, s.part_starts[parts]);
  resize_with_headroom(s.entry_of, n);
  for (uint32_t g = 0; g < n; ++g) {
    const uint32_t e = s.part_ends[s.part_of[g]]++;
    s.groups[e] = g;
    s.entry_of[g] = e;
  }
  assign_with_headroom(s.body_first, bodies, NONE);
  assign_with_headroom(s.body_last, bodies, NONE);
  assign_with_headroom(s.body_seen, bodies, NONE);
  resize_with_headroom(s.wait_starts, n);
  resize_with_headroom(s.wait_ends, n);
  s.waits.clear();
  s.waits_left = 0;
  assign_with_headroom(s.awaited, s.part_starts[parts], uint8_t{0});
  list_waits(s, groups, 0);
  s.turned.clear();
  // Stamps left from earlier runs are all below the next run's.
  resize_with_headroom(s.stamps, s.part_starts[parts]);
  s.dealt = n;
}

void add_bond_parts(BondParts& s, std::span<const BondLanes> groups, std::size_t bodies) {
  const auto n = static_cast<uint32_t>(groups.size());
  const uint32_t from = s.dealt;
  resize_with_headroom(s.part_of, n);
  for (uint32_t g = from; g < n; ++g) s.part_of[g] = static_cast<uint8_t>(band_part(s, groups[g]));
  std::array<uint32_t, MOST_PARTS> adding{};
  for (uint32_t g = from; g < n; ++g) ++adding[s.part_of[g]];
  for (uint32_t p = 0; p < s.parts; ++p) {
    if (s.part_ends[p] + adding[p] > s.part_starts[p + 1]) {
      lay_out_parts(s, adding);
      break;
    }
  }
  // Lists that moved left their waits behind: past as many as are in use, they are packed.
  if (s.waits_left > s.waits.size() / 2) pack_waits(s);
  resize_with_headroom(s.entry_of, n);
  for (uint32_t g = from; g < n; ++g) {
    const uint32_t e = s.part_ends[s.part_of[g]]++;
    s.groups[e] = g;
    s.entry_of[g] = e;
  }
  cover_bodies(s.body_first, bodies);
  cover_bodies(s.body_last, bodies);
  cover_bodies(s.body_seen, bodies);
  if (!s.turned.empty()) find_turned_ends(s, groups, from);
  resize_with_headroom(s.wait_starts, n);
  resize_with_headroom(s.wait_ends, n);
  list_waits(s, groups, from);
  s.dealt = n;
}

bool run_bond_parts(BondParts& s, uint32_t passes, void* context, BondPartBatch batch) {
  if (s.stamp_base > UINT32_MAX - 2 * (passes + 2)) {
    std::fill(s.stamps.begin(), s.stamps.end(), 0u);
    s.stamp_base = 0;
  }
  PartsRun r{.s = s};
  r.passes = passes;
  r.context = context;
  r.batch = batch;
  r.base = s.stamp_base;
  r.mark_as_taken = s.mark_as_taken;
  run_on_pool(s.parts, &r, run_chunk, 1);
  s.stamp_base += passes + 2;
  // Whether the next run marks as it goes: see BATCHES_SHORTER_THAN.
  uint64_t batches = 0;
  for (uint32_t p = 0; p < s.parts; ++p) batches += r.part[p].batches;
  const uint64_t taken = uint64_t{s.dealt} * (passes + 1);
  s.mark_as_taken = r.mark_as_taken ? batches * MARKED_BATCHES_SHORTER_THAN > taken
                                    : batches * BATCHES_SHORTER_THAN > taken;
  return r.any.load(std::memory_order_relaxed);
}

}  // namespace sorvane
