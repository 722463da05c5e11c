// One pool per process. A pass splits its range recursively in halves until a piece holds
// at most `grain` items; those pieces are its chunks, numbered by the path of halves that
// leads to them, so chunk order is range order. The chunks are cut into one run per
// thread, in order, and each thread takes the chunks of its own run first and then what is
// left of the others'. A run's word packs the pass's number, the run's length and
// its next chunk, and a chunk is taken by a compare-and-swap on that word, so a thread that
// still holds an earlier pass's number can never take (or lose) a chunk of a later pass.
// Participants are oneTBB tasks enqueued when a pass finds fewer of them awake than it can
// use; a participant's thread keeps one seat (and so one run) from pass to pass while it
// can. Each spins on the pass number between passes and leaves once no pass has run for
// IDLE_BEFORE_LEAVING and no caller holds the participants (see hold_threads), so the pool's
// spinning ends soon after the last pass. A second thread that starts a pass while the slot
// is held takes oneTBB's own loop instead. A pass may also be
// begun and finished in two calls, the caller doing work of its own in between while the
// participants start on the chunks. A region (run_region) is a pass whose caller does not
// wait for the chunks others are running: a thread reads the pass's fields before it takes
// a chunk, the take's compare-and-swap on a word that still holds the pass's number proving
// them current, and the caller, before it returns, finds every run used up, so no thread
// can read a later pass's fields for a chunk of this one. Side work is one word's hand-over:
// posted by a caller, taken by the first idle participant (or, at the end, by the caller
// itself) with a compare-and-swap, and marked done by whoever ran it.
#include "pool/worker_pool.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if defined(__SANITIZE_THREAD__)
// libtbb is not instrumented: ThreadSanitizer sees neither how a range of oneTBB's loop
// reaches a worker nor that the loop returns after every range is done. The loop states
// both orderings. The pool's own hand-overs are all atomics and need nothing of this.
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define POOL_ACQUIRE(p) __tsan_acquire(p)
#define POOL_RELEASE(p) __tsan_release(p)
// oneTBB's own bookkeeping (range splits, steal marks, wait nodes, the tasks enqueued for
// the participants) still shows up as races between its workers. Every program that runs
// passes links the pool, so the reports are dropped here, once: calls the library makes
// itself, those whose innermost frame is in its headers, its wait and task-group records,
// and a stolen range of the loop, which the worker that split it wrote. A race in a pass
// body, a kernel or the pool has that code as its top frame and stays reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so\n"
         "race_top:/oneapi/tbb/\n"
         "race:tbb::detail::d1::wait_node\n"
         "race:tbb::detail::d1::wait_context\n"
         "race:tbb::detail::d1::node::node\n"
         "race:tbb::detail::d1::tree_node\n"
         "race:tbb::detail::d1::fold_tree\n"
         "race:mark_task_stolen\n"
         "race:tbb::detail::d1::task_group_context\n"
         "race:check_being_stolen\n"
         "race_top:run_stealing\n";
}
#else
#define POOL_ACQUIRE(p) ((void)(p))
#define POOL_RELEASE(p) ((void)(p))
#endif

namespace sorvane::pool {

namespace {

constexpr unsigned CHUNK_BITS = 20;
constexpr uint64_t CHUNK_MASK = (uint64_t{1} << CHUNK_BITS) - 1;
constexpr uint64_t PASS_MASK = (uint64_t{1} << (64 - 2 * CHUNK_BITS)) - 1;
constexpr uint32_t MAX_RUNS = 64;

// Long enough to bridge the stretches of work on one thread between the passes of a step
// (mostly a few microseconds, some tens), short enough that the cores are free for others
// (the window's drawing, other programs) soon after the step. Counted from the end of the
// last pass, not from the end of this participant's own chunks: a participant that runs
// out of chunks early in a long pass (its peers' chunks still running, often because
// another program took their cores) would otherwise leave before the pass ends, and the
// very next pass would have to enqueue it again, tens of microseconds before it helps.
constexpr std::chrono::microseconds IDLE_BEFORE_LEAVING{100};
// A waiting thread (an idle participant, or a caller waiting for chunks others took) spins
// on the processor's pause only this many times (a few microseconds) and then yields its
// core between looks. On a quiet machine a yield returns at once and costs little more
// than a look; on a busy one, where more threads want the cores than there are, a thread
// that only spun would take its core's time from the very threads it waits for.
constexpr uint32_t SPINS_BEFORE_YIELD = 256;

constexpr uint64_t run_word(uint64_t pass, uint64_t length) {
  return ((pass & PASS_MASK) << (2 * CHUNK_BITS)) | (length << CHUNK_BITS);
}
constexpr uint64_t word_pass(uint64_t w) { return w >> (2 * CHUNK_BITS); }
constexpr uint64_t word_length(uint64_t w) { return (w >> CHUNK_BITS) & CHUNK_MASK; }
constexpr uint64_t word_next(uint64_t w) { return w & CHUNK_MASK; }

using Clock = std::chrono::steady_clock;

struct alignas(64) Run {
  std::atomic<uint64_t> word{0};
  // The last pass whose seat for this run was taken; on the run's line, so that taking the
  // seat brings in the word its chunks are then taken from.
  std::atomic<uint64_t> seated{0};
};

struct Pool {
  alignas(64) std::atomic<bool> held{false};  // a caller owns the slot
  std::atomic<uint32_t> holds{0};             // see hold_threads
  // The open pass: written by its caller before `pass` publishes it, and stable until every
  // run is used up. A participant reads them before it takes a chunk (see work_on): it may
  // then read a later pass's, and its take fails.
  std::atomic<void*> context{nullptr};
  std::atomic<ChunkBody> body{nullptr};
  std::atomic<std::size_t> n{0};
  std::atomic<std::size_t> grain{1};
  std::atomic<unsigned> depth{0};  // halvings down to the smallest chunks
  std::atomic<uint64_t> chunks{0};
  std::atomic<bool> counted{true};  // false in a region: chunks are not counted as done
  // Runs of the last pass published; read before a claim, so a participant may see a
  // later pass's value, whose words then do not carry its number.
  std::atomic<uint32_t> runs{1};
  alignas(64) std::atomic<uint64_t> pass{0};   // the last pass published
  std::atomic<uint32_t> awake{0};              // participants enqueued and not yet left
  std::atomic<uint32_t> homes{0};              // threads given a home seat so far
  alignas(64) std::atomic<uint64_t> done{0};   // chunks of the open pass run
  Run run[MAX_RUNS];
  // The side work (see begin_side_work): its state, and what it runs, written by its caller
  // before the state says it is posted.
  alignas(64) std::atomic<uint32_t> side{0};
  std::atomic<void*> side_context{nullptr};
  std::atomic<SideBody> side_body{nullptr};
};

// The side work's states.
constexpr uint32_t SIDE_NONE = 0;     // nothing posted: a caller may post
constexpr uint32_t SIDE_WRITING = 1;  // a caller is writing what it runs
constexpr uint32_t SIDE_POSTED = 2;   // waiting for a thread to take it
constexpr uint32_t SIDE_TAKEN = 3;    // running
constexpr uint32_t SIDE_DONE = 4;     // run; its caller has not yet seen it

// Never destroyed: a participant may still be leaving while the process exits.
constinit Pool pool;

// Whether this thread is running a chunk: a pass it starts then stays on it.
thread_local bool in_chunk = false;

// The seat this thread asks for first in every pass it joins as a participant (see
// take_seat); numbered once, on its first pass.
constexpr uint32_t NO_HOME = ~uint32_t{0};
thread_local uint32_t home = NO_HOME;

uint64_t run_begin(uint64_t chunks, uint32_t runs, uint32_t j) { return j * chunks / runs; }

// How often [0, n) is halved before every piece holds at most `grain` items: the smallest
// depth whose largest piece, ceil(n / 2^depth), fits. Pieces of one depth differ by one
// item at most, so some stop a level higher than others. A pass of more pieces than a run's
// word can count stops at that many, its pieces then larger than the grain.
unsigned halving_depth(std::size_t n, std::size_t grain) {
  unsigned depth = 0;
  while (depth < CHUNK_BITS && ((n - 1) >> depth) + 1 > grain) ++depth;
  return depth;
}

// The piece chunk c stands for: the halves its bits choose, highest first (0 the lower half).
// Where a piece already fits the grain above `depth`, the chunk of its left-most path runs it
// and the others under it are empty.
void chunk_range(uint64_t c, unsigned depth, std::size_t n, std::size_t grain,
                 std::size_t& begin, std::size_t& end) {
  std::size_t lo = 0, hi = n;
  for (unsigned k = depth; k-- > 0;) {
    if (hi - lo <= grain) {
      if ((c & ((uint64_t{2} << k) - 1)) != 0) hi = lo;
      break;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    if ((c >> k) & 1) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  begin = lo;
  end = hi;
}

// Takes the next chunk of run j of `pass`; false when the run is used up or the pass is no
// longer open. The take releases the pass's fields read before it, and a look that finds the
// run used up acquires them: a region's caller that has found every run so has seen every
// read of its fields done.
bool take_chunk(uint32_t j, uint64_t pass, uint64_t& next) {
  std::atomic<uint64_t>& word = pool.run[j].word;
  uint64_t w = word.load(std::memory_order_acquire);
  for (;;) {
    if (word_pass(w) != (pass & PASS_MASK) || word_next(w) >= word_length(w)) return false;
    if (word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      break;
  }
  next = word_next(w);
  return true;
}

// Runs chunks of `pass`, run `me`'s first, until none is left, and counts them as done
// after each run they came from, before the next run is looked at: when they are the pass's
// last, the caller sees it done without waiting for this thread to find every other run
// used up, each a line another core wrote last. In a region nothing is counted, every run
// is looked at, and run 0 is the caller's alone: its first chunk is the caller's own part of
// the shared work, whose end the caller waits for by running it.
void work_on(uint64_t pass, uint32_t me) {
  const uint32_t runs = pool.runs.load(std::memory_order_relaxed);
  const bool outer = in_chunk;
  // Read before any take (see take_chunk): they are this pass's if a take succeeds.
  void* const context = pool.context.load(std::memory_order_relaxed);
  const ChunkBody body = pool.body.load(std::memory_order_relaxed);
  const std::size_t n = pool.n.load(std::memory_order_relaxed);
  const std::size_t grain = pool.grain.load(std::memory_order_relaxed);
  const unsigned depth = pool.depth.load(std::memory_order_relaxed);
  const uint64_t chunks = pool.chunks.load(std::memory_order_relaxed);
  const bool counted = pool.counted.load(std::memory_order_relaxed);
  // A seat taken for a pass that is no longer open may lie past a later pass's runs.
  for (uint32_t k = 0, j = me % runs; k < runs; ++k) {
    uint64_t ran = 0;
    uint64_t next = 0;
    while ((counted || j != 0 || me == 0) && take_chunk(j, pass, next)) {
      const uint64_t chunk = run_begin(chunks, runs, j) + next;
      std::size_t begin = 0, end = 0;
      chunk_range(chunk, depth, n, grain, begin, end);
      if (begin != end) {
        in_chunk = true;
        body(context, begin, end);
        in_chunk = outer;
      }
      ++ran;
    }
    if (counted && ran != 0 && pool.done.fetch_add(ran, std::memory_order_release) + ran == chunks)
      return;
    if (++j == runs) j = 0;
  }
}

// A seat in `pass` (1 .. runs - 1, the caller's is 0), or 0 when the pass has as many
// threads as it may use. This thread's home seat first: passes over the same range cut it
// into the same runs, so a thread that keeps its seat finds its run's data in its own
// core's caches from the last pass (a first-come numbering gave it another thread's run
// nearly every time). A seat taken for a pass that is no longer open gets no chunk.
uint32_t take_seat(uint64_t pass) {
  const uint32_t runs = pool.runs.load(std::memory_order_relaxed);
  if (runs < 2) return 0;
  if (home == NO_HOME) home = pool.homes.fetch_add(1, std::memory_order_relaxed);
  const uint32_t others = runs - 1;
  const uint32_t first = home % others;
  for (uint32_t k = 0; k < others; ++k) {
    const uint32_t j = (first + k) % others + 1;
    std::atomic<uint64_t>& seated = pool.run[j].seated;
    uint64_t s = seated.load(std::memory_order_relaxed);
    while (s < pass) {
      if (seated.compare_exchange_weak(s, pass, std::memory_order_relaxed)) return j;
    }
  }
  return 0;
}

// Takes the posted side work and runs it, as a chunk: passes it starts stay on this thread.
// False when there is none to take.
bool take_side_work() {
  uint32_t posted = SIDE_POSTED;
  if (pool.side.load(std::memory_order_relaxed) != SIDE_POSTED ||
      !pool.side.compare_exchange_strong(posted, SIDE_TAKEN, std::memory_order_acquire))
    return false;
  const bool outer = in_chunk;
  in_chunk = true;
  pool.side_body.load(std::memory_order_relaxed)(pool.side_context.load(std::memory_order_relaxed));
  in_chunk = outer;
  pool.side.store(SIDE_DONE, std::memory_order_release);
  return true;
}

// A participant: joins every pass published while it is awake. Leaving, it uncounts itself
// before it looks at the pass number (and the side work) a last time, and a caller publishes
// before it counts the awake (all sequentially consistent): either this sees the new pass
// and stays, or the caller sees one participant fewer and enqueues another.
void participate() {
  if (in_chunk) {
    // Picked up by a thread waiting inside a chunk for oneTBB work of its own: that
    // thread has a chunk to finish first.
    pool.awake.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  uint64_t seen = 0;
  uint32_t spins = 0;
  Clock::time_point idle_since = Clock::now();
  for (;;) {
    // Side work first: it is one thread's, and its caller's passes have the others.
    if (take_side_work()) {
      idle_since = Clock::now();
      spins = 0;
      continue;
    }
    const uint64_t pass = pool.pass.load(std::memory_order_acquire);
    if (pass != seen) {
      seen = pass;
      if (const uint32_t seat = take_seat(pass); seat != 0) work_on(pass, seat);
      idle_since = Clock::now();
      spins = 0;
      continue;
    }
    if (spins < SPINS_BEFORE_YIELD) {
      ++spins;
      cpu_relax();
      continue;
    }
    const Clock::time_point now = Clock::now();
    // A pass still runs, or a caller has said more will come.
    if (pool.held.load(std::memory_order_relaxed) || pool.holds.load(std::memory_order_relaxed) != 0)
      idle_since = now;
    if (now - idle_since < IDLE_BEFORE_LEAVING) {
      std::this_thread::yield();
      continue;
    }
    pool.awake.fetch_sub(1, std::memory_order_seq_cst);
    if (pool.pass.load(std::memory_order_seq_cst) == seen &&
        pool.side.load(std::memory_order_seq_cst) != SIDE_POSTED)
      return;
    pool.awake.fetch_add(1, std::memory_order_seq_cst);
  }
}

void run_in_order(std::size_t n, std::size_t grain, void* context, ChunkBody body) {
  const unsigned depth = halving_depth(n, grain);
  for (uint64_t c = 0; c < (uint64_t{1} << depth); ++c) {
    std::size_t begin = 0, end = 0;
    chunk_range(c, depth, n, grain, begin, end);
    if (begin != end) body(context, begin, end);
  }
}

// oneTBB's work-stealing loop, for a pass the slot cannot take.
void run_stealing(std::size_t n, std::size_t grain, void* context, ChunkBody body) {
  int start = 0, done = 0;
  POOL_RELEASE(&start);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      POOL_ACQUIRE(&start);
                      const bool outer = in_chunk;
                      in_chunk = true;
                      body(context, r.begin(), r.end());
                      in_chunk = outer;
                      POOL_RELEASE(&done);
                    });
  POOL_ACQUIRE(&done);
}

}  // namespace

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

int concurrency() {
  const std::size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int arena = tbb::this_task_arena::max_concurrency();
  return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(limit, static_cast<std::size_t>(arena))));
}

namespace {

// Publishes a pass on the slot this thread holds and wakes as many participants as it can use.
void open_pass(std::size_t n, std::size_t grain, int threads, void* context, ChunkBody body,
               bool counted) {
  const unsigned depth = halving_depth(n, grain);
  const uint64_t chunks = uint64_t{1} << depth;
  const auto runs = static_cast<uint32_t>(
      std::min<uint64_t>({static_cast<uint64_t>(threads), MAX_RUNS, chunks}));
  const uint64_t pass = pool.pass.load(std::memory_order_relaxed) + 1;  // only the holder writes it
  pool.context.store(context, std::memory_order_relaxed);
  pool.body.store(body, std::memory_order_relaxed);
  pool.n.store(n, std::memory_order_relaxed);
  pool.grain.store(grain, std::memory_order_relaxed);
  pool.depth.store(depth, std::memory_order_relaxed);
  pool.chunks.store(chunks, std::memory_order_relaxed);
  pool.counted.store(counted, std::memory_order_relaxed);
  pool.runs.store(runs, std::memory_order_relaxed);
  for (uint32_t j = 0; j < runs; ++j) {
    pool.run[j].word.store(
        run_word(pass, run_begin(chunks, runs, j + 1) - run_begin(chunks, runs, j)),
        std::memory_order_relaxed);
  }
  pool.done.store(0, std::memory_order_relaxed);
  pool.pass.store(pass, std::memory_order_seq_cst);

  // Wake as many participants as the pass can use beside this thread.
  const uint32_t wanted = runs - 1;
  uint32_t awake = pool.awake.load(std::memory_order_seq_cst);
  while (awake < wanted) {
    if (pool.awake.compare_exchange_weak(awake, awake + 1, std::memory_order_seq_cst)) {
      tbb::this_task_arena::enqueue([] { participate(); });
      ++awake;
    }
  }
}

// The holder's part of the open pass: its own run first, then what the others left; returns
// once every chunk is done (in a region: once every run is used up), and frees the slot.
void join_pass() {
  const uint64_t pass = pool.pass.load(std::memory_order_relaxed);
  work_on(pass, 0);
  const uint64_t chunks = pool.chunks.load(std::memory_order_relaxed);
  const bool counted = pool.counted.load(std::memory_order_relaxed);
  for (uint32_t spins = 0; counted && pool.done.load(std::memory_order_acquire) != chunks; ++spins) {
    if (spins < SPINS_BEFORE_YIELD) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
  pool.held.store(false, std::memory_order_release);
}

}  // namespace

void run_pass(std::size_t n, std::size_t grain, void* context, ChunkBody body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const int threads = concurrency();
  if (in_chunk || threads <= 1 || n <= grain) {
    run_in_order(n, grain, context, body);
    return;
  }
  if (pool.held.exchange(true, std::memory_order_acquire)) {
    run_stealing(n, grain, context, body);
    return;
  }
  open_pass(n, grain, threads, context, body, true);
  join_pass();
}

namespace {
bool begin(std::size_t n, std::size_t grain, void* context, ChunkBody body, bool counted) {
  grain = std::max<std::size_t>(grain, 1);
  const int threads = concurrency();
  if (in_chunk || threads <= 1 || n <= grain) return false;
  if (pool.held.exchange(true, std::memory_order_acquire)) return false;
  open_pass(n, grain, threads, context, body, counted);
  // Until finish_pass this thread counts as inside a chunk: a pass it starts meanwhile runs
  // in order here rather than on oneTBB's loop, where waiting it could pick up a
  // participant's task and join the open pass, whose chunks may wait for this very thread.
  in_chunk = true;
  return true;
}
}  // namespace

bool begin_pass(std::size_t n, std::size_t grain, void* context, ChunkBody body) {
  return begin(n, grain, context, body, true);
}

bool begin_region(std::size_t n, void* context, ChunkBody body) {
  return begin(n, 1, context, body, false);
}

bool run_region(std::size_t n, void* context, ChunkBody body) {
  if (!begin_region(n, context, body)) return false;
  finish_pass();
  return true;
}

void finish_pass() {
  in_chunk = false;
  join_pass();
}

bool begin_side_work(void* context, SideBody body) {
  if (in_chunk || concurrency() <= 1) return false;
  uint32_t none = SIDE_NONE;
  if (!pool.side.compare_exchange_strong(none, SIDE_WRITING, std::memory_order_acquire)) return false;
  pool.side_context.store(context, std::memory_order_relaxed);
  pool.side_body.store(body, std::memory_order_relaxed);
  pool.side.store(SIDE_POSTED, std::memory_order_seq_cst);
  // A participant that is leaving uncounts itself before it looks for work a last time:
  // with none counted, one is started.
  uint32_t awake = pool.awake.load(std::memory_order_seq_cst);
  while (awake == 0) {
    if (pool.awake.compare_exchange_weak(awake, 1, std::memory_order_seq_cst)) {
      tbb::this_task_arena::enqueue([] { participate(); });
      break;
    }
  }
  return true;
}

void finish_side_work() {
  // Not taken yet: this thread runs it, its passes on the pool as usual.
  uint32_t posted = SIDE_POSTED;
  if (pool.side.compare_exchange_strong(posted, SIDE_TAKEN, std::memory_order_acquire)) {
    pool.side_body.load(std::memory_order_relaxed)(pool.side_context.load(std::memory_order_relaxed));
  } else {
    for (uint32_t spins = 0; pool.side.load(std::memory_order_acquire) != SIDE_DONE; ++spins) {
      if (spins < SPINS_BEFORE_YIELD) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
  pool.side.store(SIDE_NONE, std::memory_order_release);
}

bool side_work_open() {
  const uint32_t s = pool.side.load(std::memory_order_relaxed);
  return s == SIDE_POSTED || s == SIDE_TAKEN;
}

void hold_threads() { pool.holds.fetch_add(1, std::memory_order_relaxed); }

void release_threads() { pool.holds.fetch_sub(1, std::memory_order_relaxed); }

uint32_t participants_awake() { return pool.awake.load(std::memory_order_seq_cst); }

}  // namespace sorvane::pool
