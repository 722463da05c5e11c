// Binding host buffers to the variables a kernel uses, the two runners' entry points and the
// parallel loop over workgroups they share: a launch binds, then run() hands every workgroup
// id to the kernel's workgroup body (plain loop or coroutines) on the worker pool, waits for
// all of them, and single-record buffers the kernel wrote go back to their memory.
#include "cpu_kernel_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <fmt/format.h>

#include "base/stop.h"
#include "pool/worker_pool.h"
#include "coroutine_kernel_runner.h"


namespace sorvane::kl {

namespace detail {
void clear_shared_arrays(const KernelInfo& k) {
  const std::vector<SharedArrayInfo>& all = k.module->shared_arrays;
  if (!k.uses_known) {
    for (const SharedArrayInfo& a : all) a.clear();
    return;
  }
  for (uint32_t i : k.used_shared_arrays) all[i].clear();
}
}  // namespace detail

namespace {
void bind_one(const BindingInfo& b, void* data, std::size_t bytes) {
  if (b.one_record && bytes < b.element_size)
    stop(fmt::format("{} '{}' at binding {}.{} needs {} bytes but its buffer holds {}",
                     b.kind == BindingKind::uniform ? "uniform" : "record buffer", b.name, b.set,
                     b.binding, b.element_size, bytes));
  b.bind(b.target, data, bytes);
}

// Calls f on every variable `k` uses (every variable of its module when the build recorded
// none for it).
template <class F>
void for_used_bindings(const KernelInfo& k, F&& f) {
  const std::vector<BindingInfo>& all = k.module->bindings;
  if (!k.uses_known) {
    for (const BindingInfo& b : all) f(b);
    return;
  }
  for (uint32_t i : k.used_bindings) f(all[i]);
}
}  // namespace

void bind(const KernelInfo& k, uint32_t set, uint32_t binding, void* data, std::size_t bytes) {
  for_used_bindings(k, [&](const BindingInfo& b) {
    if (b.set == set && b.binding == binding) bind_one(b, data, bytes);
  });
}

void bind(const BindingInfo& b, void* data, std::size_t bytes) { bind_one(b, data, bytes); }

void bind(const KernelModule& m, uint32_t set, uint32_t binding, void* data, std::size_t bytes) {
  for (const BindingInfo& b : m.bindings)
    if (b.set == set && b.binding == binding) b.bind(b.target, data, bytes);
}

glm::uvec3 workgroups_for_threads(glm::uvec3 local_size, glm::uvec3 threads) {
  auto up = [](uint32_t t, uint32_t s) {
    return static_cast<uint32_t>((static_cast<uint64_t>(t) + s - 1) / s);
  };
  return {up(threads.x, local_size.x), up(threads.y, local_size.y), up(threads.z, local_size.z)};
}

void run(const CpuKernelRunner& r, glm::uvec3 counts) {
  if (r.kernel->barriers)
    stop("kernel " + r.kernel->name + " has workgroup barriers: it runs under the coroutine runner");
  detail::parallel_workgroups(*r.kernel, counts);
}

void run(const CoroutineKernelRunner& r, glm::uvec3 counts) {
  if (!r.kernel->barriers)
    stop("kernel " + r.kernel->name + " has no workgroup barriers: it runs under the plain runner");
  detail::parallel_workgroups(*r.kernel, counts);
}

namespace {
void write_back_records(const KernelInfo& k) {
  for_used_bindings(k, [](const BindingInfo& b) {
    if (b.write_back != nullptr) b.write_back(b.target);
  });
}
}  // namespace

void run_workgroups(const KernelInfo& k, glm::uvec3 counts) {
  if (k.barriers) {
    run(CoroutineKernelRunner{&k}, counts);
  } else {
    run(CpuKernelRunner{&k}, counts);
  }
  write_back_records(k);
}

namespace {
// What every piece of one parallel loop needs; lives in the launching thread's frame. A
// phase's loop may run a second kernel's workgroups beside the first's (PhaseLaunch::beside).
struct Loop {
  const KernelInfo* kernel;
  glm::uvec3 counts;
  const KernelInfo* beside = nullptr;
  glm::uvec3 beside_counts{0, 0, 0};
};

glm::uvec3 workgroup_id(uint64_t e, glm::uvec3 counts) {
  return glm::uvec3(static_cast<uint32_t>(e % counts.x), static_cast<uint32_t>((e / counts.x) % counts.y),
                    static_cast<uint32_t>(e / (static_cast<uint64_t>(counts.x) * counts.y)));
}

uint64_t workgroup_total(glm::uvec3 counts) {
  return static_cast<uint64_t>(counts.x) * counts.y * counts.z;
}

// Item e of a phase with a kernel beside the first: of each kernel's workgroups, its share
// [e t / T, (e + 1) t / T) of its t among the phase's T (the larger count), the first's
// before the beside one's. Each kernel is spread evenly over the phase's runs, as in a phase
// of its own: packed into the phase's first items, the smaller one's would all fall to a
// few threads, away from the memory their runs of the phases before left in their caches.
void run_range_beside(uint64_t lo, uint64_t hi, const Loop& l) {
  const uint64_t first = workgroup_total(l.counts), second = workgroup_total(l.beside_counts);
  const uint64_t total = std::max(first, second);
  for (uint64_t e = lo; e != hi; ++e) {
    for (uint64_t w = e * first / total; w < (e + 1) * first / total; ++w)
      l.kernel->run_workgroup(*l.kernel, workgroup_id(w, l.counts), l.counts);
    for (uint64_t w = e * second / total; w < (e + 1) * second / total; ++w)
      l.beside->run_workgroup(*l.beside, workgroup_id(w, l.beside_counts), l.beside_counts);
  }
}

void run_range(uint64_t lo, uint64_t hi, const Loop& l) {
  if (l.beside != nullptr) {
    run_range_beside(lo, hi, l);
    return;
  }
  const KernelInfo& k = *l.kernel;
  const glm::uvec3 counts = l.counts;
  // The first id by division, the others by counting on: no divisions per workgroup.
  glm::uvec3 id(static_cast<uint32_t>(lo % counts.x), static_cast<uint32_t>((lo / counts.x) % counts.y),
                static_cast<uint32_t>(lo / (static_cast<uint64_t>(counts.x) * counts.y)));
  for (uint64_t e = lo; e != hi; ++e) {
    k.run_workgroup(k, id, counts);
    if (++id.x == counts.x) {
      id.x = 0;
      if (++id.y == counts.y) {
        id.y = 0;
        ++id.z;
      }
    }
  }
}
}  // namespace

uint32_t pool_concurrency() {
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const auto arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return static_cast<uint32_t>(std::max<std::size_t>(1, std::min(allowed, arena)));
}

uint32_t pool_threads_free() {
  const uint32_t all = pool_concurrency();
  return all > 1 && sorvane::pool::side_work_open() ? all - 1 : all;
}

// Ranges no smaller than total / (this * workers): enough pieces for stealing to even out
// workers slowed by other load, few enough that a piece's cost stays small beside its work.
constexpr uint64_t kPiecesPerWorker = 8;

void detail::parallel_workgroups(const KernelInfo& k, glm::uvec3 counts) {
  const uint64_t total = static_cast<uint64_t>(counts.x) * counts.y * counts.z;
  if (total == 0) return;
  const Loop loop{&k, counts};
  // One workgroup, or a process limited to one thread: no task, no split, the calling
  // thread runs them all in order.
  if (total == 1 ||
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) == 1) {
    run_range(0, total, loop);
  } else {
    // Pieces small enough that every thread gets several, to even out threads slowed by
    // other load.
    const uint64_t workers = static_cast<uint64_t>(sorvane::pool::concurrency());
    const uint64_t grain = std::max<uint64_t>(1, total / (kPiecesPerWorker * workers));
    sorvane::pool::run_pass(total, grain, const_cast<Loop*>(&loop),
                            [](void* c, std::size_t lo, std::size_t hi) {
                              run_range(lo, hi, *static_cast<const Loop*>(c));
                            });
  }
  detail::tls_invocation.kernel = nullptr;
}

namespace {
// ---------------------------------------------------------------- phased runs ----
//
// Each phase's pieces are split into one run per participant, in order, so that
// participant j takes the same part of every phase: the same stretch of the constraints or
// bodies, and so the same memory, stays in one core's caches from colour to colour and
// substep to substep (a shared counter that hands pieces out in turn made two threads no
// faster than one). A participant that is done with its run takes what is left of the
// others'. A run's word packs the phase it was set for, the run's length and its next
// piece, and a piece is taken by a compare-and-swap on that word, so a thread still looking
// at an earlier phase can never take (or lose) a piece of a later one.
//
// The opener does not set the runs' words: the phase's number and piece count are published
// in one word, from which any thread works out every run, and the first thread to take a
// piece of a run whose word is still set for an earlier phase sets it, taking that piece.
// So the opener's hand-off is the published word and the phase's own line, and each
// participant finds its own run's word where it left it, in its own cache. The phase
// cannot close before every run with pieces has been set for it, so a thread that read
// the published word long ago finds the runs of a phase that is over set for it or for a
// later one, never unset, and takes nothing.
//
// The caller of a run does not wait for the other participants to leave once it is over
// (a participant the system took off its core would hold it for milliseconds), so they may
// still look at the run's record when the next run starts on it. Every run is numbered, and
// the published word and the runs' words carry its number: a participant acts only on words
// of its own run, and everything else it needs (the phase, its pieces, the participants)
// comes in the published word, so it never reads a field a later run is writing.
constexpr unsigned kPieceBits = 12;
constexpr uint64_t kPieceMask = (uint64_t{1} << kPieceBits) - 1;
constexpr uint64_t kMaxPieces = kPieceMask;
constexpr uint32_t kMaxParticipants = 64;
// Pieces per participant: enough to even out threads slowed by other load, and taking a
// piece from one's own run is an uncontended compare-and-swap.
constexpr uint64_t kPiecesPerParticipant = 16;
constexpr unsigned kPhaseBits = 24;
constexpr uint64_t kPhaseMask = (uint64_t{1} << kPhaseBits) - 1;
constexpr unsigned kRunBits = 16;  // of a run's number
constexpr uint64_t kRunMask = (uint64_t{1} << kRunBits) - 1;

// Phase p of run g marks the runs' words (g, p + 1): a fresh word (0) belongs to no phase.
constexpr uint64_t run_word(uint64_t run, uint32_t phase, uint64_t length) {
  return ((run & kRunMask) << (2 * kPieceBits + kPhaseBits)) |
         ((uint64_t{phase} + 1) << (2 * kPieceBits)) | (length << kPieceBits);
}
constexpr uint64_t word_run(uint64_t w) { return w >> (2 * kPieceBits + kPhaseBits); }
constexpr uint64_t word_mark(uint64_t w) { return (w >> (2 * kPieceBits)) & kPhaseMask; }
constexpr uint64_t word_length(uint64_t w) { return (w >> kPieceBits) & kPieceMask; }
constexpr uint64_t word_next(uint64_t w) { return w & kPieceMask; }
// How run a stands to run b, numbers taken modulo 2^16: below 0 when a is earlier.
constexpr int run_order(uint64_t a, uint64_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// The published word: the run's number and participants, whether the phase's runs are
// the ones its launch gave (PhaseLaunch::run_ends) or even, the open phase and its piece
// count (or the end of the run).
constexpr unsigned kPublishedPieceBits = 13;
constexpr uint64_t kPublishedPieceMask = (uint64_t{1} << kPublishedPieceBits) - 1;
constexpr unsigned kGivenRunsBit = kPublishedPieceBits + kPhaseBits;
constexpr uint64_t published(uint64_t run, uint32_t participants, uint32_t phase, uint64_t pieces,
                             bool given_runs = false) {
  return ((run & kRunMask) << 48) | (uint64_t{participants} << 40) |
         (uint64_t{given_runs} << kGivenRunsBit) | (uint64_t{phase} << kPublishedPieceBits) | pieces;
}
constexpr bool published_given_runs(uint64_t w) { return ((w >> kGivenRunsBit) & 1u) != 0; }
constexpr uint64_t published_run(uint64_t w) { return w >> 48; }
constexpr uint32_t published_participants(uint64_t w) { return static_cast<uint32_t>((w >> 40) & 0xff); }
constexpr uint32_t published_phase(uint64_t w) {
  return static_cast<uint32_t>((w >> kPublishedPieceBits) & kPhaseMask);
}
constexpr uint64_t published_pieces(uint64_t w) { return w & kPublishedPieceMask; }
// Piece counts no phase has: a run whose phases are still being made starts with its first
// phase not opened, and the first thread to find it so opens it (see begin_phases); a run
// that is over publishes kEnded.
constexpr uint64_t kNotOpened = kPublishedPieceMask;
constexpr uint64_t kOpening = kPublishedPieceMask - 1;
constexpr uint64_t kEnded = kPublishedPieceMask - 2;
static_assert(kMaxPieces < kEnded && kMaxParticipants < 256);
static_assert(kGivenRunsBit < 40);
static_assert(kMaxMadePhases < kPhaseMask);

// A waiting thread spins on the processor's pause this many times (some 25 us), then
// yields its core between looks until it has waited kWaitBeforeSleep, then sleeps until the
// phase changes. A phase's last pieces take microseconds; a peer that another program's
// thread has pushed off its core takes milliseconds, and then a woken thread gets a core
// back at once, where one that only yields may wait a whole time slice for it (and keeps
// taking turns from the peer it waits for).
constexpr uint32_t kSpinsBeforeYield = 2048;
constexpr std::chrono::microseconds kWaitBeforeSleep{200};

using Clock = std::chrono::steady_clock;

struct alignas(64) PieceRun {
  std::atomic<uint64_t> word{0};
};

struct Phased {
  uint64_t number = 0;  // of the run, counted by its callers
  OpenPhase open = nullptr;
  LookAhead look_ahead = nullptr;
  void* context = nullptr;
  uint32_t phases = 0;
  double* phase_ms = nullptr;
  // Set for a run whose phases are still being made: how many are (see begin_phases).
  const std::atomic<uint64_t>* made = nullptr;
  uint32_t participants = 1;
  Clock::time_point opened;
  // The open phase, on one line: the published word, and what a thread that took a piece
  // reads, written by the opener before the word publishes it and stable until the
  // phase's last piece is counted (a thread reads them only while it holds uncounted
  // pieces).
  alignas(64) std::atomic<uint64_t> phase{0};
  Loop loop{nullptr, {0, 0, 0}};
  void (*host)(void* context, uint32_t unit) = nullptr;  // a phase of host work instead
  void* host_context = nullptr;
  uint64_t total = 0;  // workgroups (units of host work)
  uint64_t piece = 1;  // workgroups per piece
  alignas(64) std::atomic<uint64_t> done{0};
  // A phase with given runs: run j's first piece, and its first workgroup (entry j, and
  // past the last run its end). The first pieces are read before a thread holds a piece
  // of the phase, when they may already be a later phase's; see take_piece.
  alignas(64) std::atomic<uint64_t> given_first_piece[kMaxParticipants + 1] = {};
  uint64_t given_start[kMaxParticipants + 1] = {};
  // Threads asleep (or going to sleep) on `phase`, from whichever run: never reset, as a
  // participant of a run that is over may still be counted.
  std::atomic<uint32_t> sleepers{0};
  PieceRun runs[kMaxParticipants];
};

uint64_t run_begin(uint32_t participants, uint64_t pieces, uint32_t j) {
  return j * pieces / participants;
}

// Workgroups per piece of a phase of `total`.
uint64_t piece_size(uint64_t total, uint32_t participants) {
  const uint64_t piece = std::max<uint64_t>(1, total / (kPiecesPerParticipant * participants));
  return std::max(piece, (total + kMaxPieces - 1) / kMaxPieces);
}

// Sets up the runs a phase's launch gave, in pieces of r.piece; false, with nothing set
// that a thread may read, when they cannot be used (see PhaseLaunch::run_ends) and the
// runs are even. Otherwise `pieces` is the phase's piece count: each run's pieces are its
// own, the last one short.
bool set_given_runs(Phased& r, const PhaseLaunch& l, uint64_t& pieces) {
  if (l.run_ends == nullptr || l.run_count != r.participants) return false;
  uint64_t start = 0, counted = 0;
  for (uint32_t j = 0; j < r.participants; ++j) {
    if (l.run_ends[j] <= start) return false;
    counted += (l.run_ends[j] - start + r.piece - 1) / r.piece;
    start = l.run_ends[j];
  }
  if (start != r.total || counted > kMaxPieces) return false;
  start = 0;
  counted = 0;
  for (uint32_t j = 0; j < r.participants; ++j) {
    r.given_first_piece[j].store(counted, std::memory_order_relaxed);
    r.given_start[j] = start;
    counted += (l.run_ends[j] - start + r.piece - 1) / r.piece;
    start = l.run_ends[j];
  }
  r.given_first_piece[r.participants].store(counted, std::memory_order_relaxed);
  r.given_start[r.participants] = start;
  pieces = counted;
  return true;
}

// Publishes phase p with `pieces` pieces (or kEnded) and wakes the threads asleep on it. A
// sleeper counts itself before it looks at the phase a last time, and the phase is stored
// before the count is read (all sequentially consistent): either the sleeper sees the new
// phase, or this sees the sleeper.
void publish(Phased& r, uint32_t p, uint64_t pieces, bool given_runs = false) {
  r.phase.store(published(r.number, r.participants, p, pieces, given_runs), std::memory_order_seq_cst);
  if (r.sleepers.load(std::memory_order_seq_cst) != 0) r.phase.notify_all();
}

// Whether phase p of a run whose phases are still being made will be made: waits until it
// is, or until the maker says it makes no more. The maker is not in the region, so the
// wait is for a thread that is running.
bool phase_made(const Phased& r, uint32_t p) {
  for (uint32_t spins = 0;; ++spins) {
    const uint64_t m = r.made->load(std::memory_order_acquire);
    if ((m & ~kAllPhasesMade) > p) return true;
    if ((m & kAllPhasesMade) != 0) return false;
    if (spins < kSpinsBeforeYield) {
      sorvane::pool::cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

// Opens the first phase from `p` on that has workgroups (a phase without any only has its
// records written back), or publishes the end of the run.
void open_from(Phased& r, uint32_t p) {
  for (; p < r.phases; ++p) {
    if (r.made != nullptr && !phase_made(r, p)) break;
    const PhaseLaunch l = r.open(r.context, p);
    const bool beside = l.beside != nullptr;
    if (beside && (l.kernel == nullptr || l.host != nullptr))
      stop("a phase runs a kernel beside another kernel only");
    const uint64_t total = std::max(workgroup_total(l.counts), beside ? workgroup_total(l.beside_counts) : 0);
    if (l.host != nullptr && (l.kernel != nullptr || l.counts.y != 1 || l.counts.z != 1))
      stop("a phase of host work has a kernel or counts along y or z");
    if (total == 0 || (l.kernel == nullptr && l.host == nullptr)) {
      if (l.kernel != nullptr) write_back_records(*l.kernel);
      if (beside) write_back_records(*l.beside);
      if (r.phase_ms != nullptr) r.phase_ms[p] = 0.0;
      continue;
    }
    if (total == 1) {
      // One workgroup or unit (a reset, a dispatch record, a serial step of host work): run
      // here, by the thread that saw the phase before end, rather than handed to the thread
      // whose run holds it, which must first see the phase open and then close it again.
      // The others wait on for the next phase as they would have.
      const Clock::time_point start = r.phase_ms != nullptr ? Clock::now() : Clock::time_point{};
      if (l.host != nullptr) {
        l.host(l.host_context, 0);
      } else {
        run_range(0, 1, Loop{l.kernel, l.counts, l.beside, l.beside_counts});
        write_back_records(*l.kernel);
        if (beside) write_back_records(*l.beside);
      }
      if (r.phase_ms != nullptr)
        r.phase_ms[p] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      continue;
    }
    r.loop = Loop{l.kernel, l.counts, l.beside, l.beside_counts};
    r.host = l.host;
    r.host_context = l.host_context;
    r.total = total;
    const uint64_t piece = piece_size(total, r.participants);
    r.piece = piece;
    uint64_t pieces = (total + piece - 1) / piece;
    const bool given = !beside && set_given_runs(r, l, pieces);
    r.done.store(0, std::memory_order_relaxed);
    if (r.phase_ms != nullptr) r.opened = Clock::now();
    publish(r, p, pieces, given);
    return;
  }
  publish(r, p, kEnded);
}

// The run's look-ahead for phase p, if the run has one and p is made (see LookAhead).
void look_ahead_at(const Phased& r, uint32_t p) {
  if (r.look_ahead == nullptr || p >= r.phases) return;
  if (r.made != nullptr && (r.made->load(std::memory_order_acquire) & ~kAllPhasesMade) <= p) return;
  r.look_ahead(r.context, p);
}

// Called by the thread whose count completed phase p.
void close_phase(Phased& r, uint32_t p) {
  if (r.phase_ms != nullptr)
    r.phase_ms[p] = std::chrono::duration<double, std::milli>(Clock::now() - r.opened).count();
  if (r.loop.kernel != nullptr) write_back_records(*r.loop.kernel);
  if (r.loop.beside != nullptr) write_back_records(*r.loop.beside);
  open_from(r, p + 1);
}

// Where run j of a phase begins, in pieces. With given runs the first pieces are read while
// the phase may be over (see take_piece).
uint64_t run_first_piece(const Phased& r, bool given, uint32_t participants, uint64_t pieces,
                         uint32_t j) {
  if (given) return r.given_first_piece[j].load(std::memory_order_relaxed);
  return run_begin(participants, pieces, j);
}

// Takes the next piece of run j in phase p of `pieces` pieces of run `number`, the first
// by setting the run for the phase if no thread has; false when the run is used up (or p
// or the whole run is over).
// With given runs (`given`) a run's place and length come from the record, not from the
// published word. A thread that finds the run's word unset for the phase reads them
// before it holds a piece, so a later phase's opener may have replaced them meanwhile;
// but then the phase was over, and it cannot be over before every run is set for it (given
// runs all have pieces): the word has changed, the compare-and-swap fails, and the word
// read again says the run is used up.
bool take_piece(Phased& r, uint64_t number, uint32_t participants, uint32_t j, uint32_t p,
                uint64_t pieces, bool given, uint64_t& index) {
  std::atomic<uint64_t>& word = r.runs[j].word;
  const uint64_t mark = uint64_t{p} + 1;
  uint64_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    const int order = run_order(word_run(w), number);
    if (order > 0) return false;  // set by a later run: this one is over
    if (order < 0 || word_mark(w) < mark) {
      // Set for phase p with its first piece taken; a run without pieces stays unset.
      const uint64_t first = run_first_piece(r, given, participants, pieces, j);
      const uint64_t length = run_first_piece(r, given, participants, pieces, j + 1) - first;
      if (length == 0 || length > kMaxPieces) return false;
      if (word.compare_exchange_weak(w, run_word(number, p, length) + 1, std::memory_order_relaxed)) {
        index = first;
        return true;
      }
      continue;
    }
    if (word_mark(w) != mark || word_next(w) >= word_length(w)) return false;
    if (word.compare_exchange_weak(w, w + 1, std::memory_order_relaxed)) break;
  }
  index = run_first_piece(r, given, participants, pieces, j) + word_next(w);
  return true;
}

void participate(Phased& r, uint32_t me) {
  uint64_t open = r.phase.load(std::memory_order_acquire);
  // The run this thread joins: the one whose word it saw first. A participant started for
  // a run that ended before it got here joins the next one, or finds it over.
  const uint64_t number = published_run(open);
  while (published_run(open) == number && published_pieces(open) != kEnded) {
    const uint32_t p = published_phase(open);
    const uint64_t pieces = published_pieces(open);
    const uint32_t participants = published_participants(open);
    const bool given = published_given_runs(open);
    if (pieces == kNotOpened) {
      if (r.phase.compare_exchange_strong(open, published(number, participants, p, kOpening),
                                          std::memory_order_acquire))
        open_from(r, p);
      open = r.phase.load(std::memory_order_acquire);
      continue;
    }
    // Own run first, then the others' leftovers (none while the first phase is opened).
    // Pieces are counted as done after each run they came from, before the next run is
    // looked at: the thread whose pieces complete the phase opens the next one at once,
    // instead of first finding every other run used up, each a line another core wrote last.
    for (uint32_t k = 0, j = me % participants; k < participants && pieces != kOpening; ++k) {
      uint64_t finished = 0;
      uint64_t index = 0;
      while (take_piece(r, number, participants, j, p, pieces, given, index)) {
        // Run j's piece: the phase cannot close while it is not counted.
        uint64_t lo = index * r.piece;
        uint64_t hi = std::min(r.total, lo + r.piece);
        if (given) {
          lo = r.given_start[j] + (index - r.given_first_piece[j].load(std::memory_order_relaxed)) * r.piece;
          hi = std::min(r.given_start[j + 1], lo + r.piece);
        }
        if (r.host != nullptr) {
          for (uint64_t u = lo; u < hi; ++u) r.host(r.host_context, static_cast<uint32_t>(u));
        } else {
          run_range(lo, hi, r.loop);
        }
        ++finished;
      }
      // Done with its own run: the next phase's hint, while this thread still holds pieces
      // it has not counted, so the run cannot end meanwhile and what the hint reads of it
      // (the context, the count of phases made) is still this run's.
      if (k == 0 && finished != 0) look_ahead_at(r, p + 1);
      if (finished != 0 && r.done.fetch_add(finished, std::memory_order_acq_rel) + finished == pieces) {
        close_phase(r, p);
        break;
      }
      if (++j == participants) j = 0;
    }
    // Every piece of phase p is taken: wait for the threads running them.
    Clock::time_point yielding_since{};
    for (uint32_t spins = 0; r.phase.load(std::memory_order_acquire) == open; ++spins) {
      if (spins < kSpinsBeforeYield) {
        sorvane::pool::cpu_relax();
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (spins == kSpinsBeforeYield) yielding_since = now;
      if (now - yielding_since < kWaitBeforeSleep) {
        std::this_thread::yield();
        continue;
      }
      r.sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (r.phase.load(std::memory_order_seq_cst) == open) r.phase.wait(open, std::memory_order_acquire);
      r.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    open = r.phase.load(std::memory_order_acquire);
  }
}

// The records runs take when they can: the one begun by begin_phases, and one for
// run_phases, each with whether a run holds it. They live as long as the process, as the
// participants of a run that is over may still look at it (see above).
Phased made_run;
std::atomic<bool> made_run_busy{false};
Phased region_run;
std::atomic<bool> region_run_busy{false};

void participate_in(void* c, std::size_t lo, std::size_t hi) {
  for (std::size_t me = lo; me < hi; ++me)
    participate(*static_cast<Phased*>(c), static_cast<uint32_t>(me));
}

// Sets up the next run on r; the caller then publishes its first phase (or kNotOpened).
void start_run(Phased& r, OpenPhase open, LookAhead look_ahead, void* context, uint32_t phases,
               double* phase_ms, const std::atomic<uint64_t>* made, uint32_t participants) {
  ++r.number;
  r.open = open;
  r.look_ahead = look_ahead;
  r.context = context;
  r.phases = phases;
  r.phase_ms = phase_ms;
  r.made = made;
  r.participants = participants;
  r.loop = Loop{nullptr, {0, 0, 0}};
  r.host = nullptr;
  r.done.store(0, std::memory_order_relaxed);
}
}  // namespace

bool begin_phases(OpenPhase open, void* context, const std::atomic<uint64_t>& made,
                  LookAhead look_ahead) {
  const uint32_t participants = std::min(pool_concurrency(), kMaxParticipants);
  if (participants == 1 || made_run_busy.exchange(true, std::memory_order_acquire)) return false;
  Phased& r = made_run;
  start_run(r, open, look_ahead, context, kMaxMadePhases, nullptr, &made, participants);
  // Threads that join before the region is sure to start wait; should it not start, a
  // thread that came late to an earlier run and found this one must not open it.
  publish(r, 0, kOpening);
  if (!sorvane::pool::begin_region(participants, &r, &participate_in)) {
    // Nothing joined: end the run for threads of earlier ones still looking at it.
    publish(r, 0, kEnded);
    made_run_busy.store(false, std::memory_order_release);
    return false;
  }
  publish(r, 0, kNotOpened);
  return true;
}

void end_phases() {
  sorvane::pool::finish_pass();
  made_run_busy.store(false, std::memory_order_release);
  detail::tls_invocation.kernel = nullptr;
}

void run_phases(uint32_t phases, OpenPhase open, void* context, double* phase_ms,
                LookAhead look_ahead) {
  if (phases == 0) return;
  if (phases > kMaxMadePhases) stop("too many phases in one run");
  const uint32_t participants = std::min(pool_concurrency(), kMaxParticipants);
  // The process's record when no other run holds it (a run started inside a chunk, or on
  // another thread, takes one of its own and waits for its participants).
  const bool shared = participants > 1 && !region_run_busy.exchange(true, std::memory_order_acquire);
  std::optional<Phased> own;
  Phased& r = shared ? region_run : own.emplace();
  start_run(r, open, look_ahead, context, phases, phase_ms, nullptr, participants);
  open_from(r, 0);
  if (participants == 1) {
    participate(r, 0);
  } else if (!shared || !sorvane::pool::run_region(participants, &r, &participate_in)) {
    // One pool chunk per participant, each staying until the last phase is done; chunks
    // no thread took by then are run by the launching thread and find the run over.
    sorvane::pool::run_pass(participants, 1, &r, &participate_in);
  }
  if (shared) region_run_busy.store(false, std::memory_order_release);
  detail::tls_invocation.kernel = nullptr;
}

uint32_t phase_participants() { return std::min(pool_concurrency(), kMaxParticipants); }

uint64_t even_run_begin(uint32_t participants, uint64_t total, uint32_t j) {
  if (participants == 0 || total == 0) return 0;
  const uint64_t piece = piece_size(total, participants);
  const uint64_t pieces = (total + piece - 1) / piece;
  return std::min(total, run_begin(participants, pieces, j) * piece);
}

}  // namespace sorvane::kl
