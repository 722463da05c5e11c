// The CPU back end's coloured sweep as tasks: each colour's slots are cut into one run per
// pool thread, and run j of colour c is task (c, j). A sweep is one launch of one workgroup
// per run; workgroup j takes its run through every colour, and each task starts as soon
// as every task of an earlier colour that shares a moving body with it is done, instead of
// once the whole colour before it is done. Inside a colour no two constraints share a
// moving body, so a body still meets its constraints in colour order and the bits are those
// of a launch per colour; what goes is the wait of every thread for the slowest one at each
// of a sweep's colours (a pool phase each, some ten of them a sweep at 10,000 particles).
// Included by solver.kern's native form and by the host code that writes the table; the
// GPU form never sees it.
//
// What a task waits for is found by the step's first sweep, which notes it as it goes:
// that sweep starts each task once every run has done the colour before (a barrier, as the
// launches per colour had), so when a task runs, every earlier colour's task has noted
// itself under the bodies it swept, and the task finds, of every run, the last colour that
// swept one of its bodies before it (that task waited in turn for the ones before it). The
// task then notes itself under its bodies. The sweeps after it wait for just those. In
// that sweep a thread that waits for a task of a run whose own thread is away takes pieces
// of it (see NOTING_PIECES). A walk
// over every slot on the host, in colour order, cost more than it saved: its reads of
// lines other cores had just written took 0.1 ms at 10,000 particles, 0.9 at 100,000; here
// each thread notes its own run's bodies, which it is about to sweep anyway.
//
// The table (u32 words, host memory): the header; per run, on lines of their own, two
// progress words (one for the biased sweeps, one for the unbiased: a sweep resets the other
// kind's word of its run for the sweep after it, which the phases between them order; the
// biased one's line also holds the noting sweep's piece words);
// per colour from 1, where each run starts (and, past the last run, where the colour ends);
// per task, per run d, the last colour of run d that must be done before it (0: none);
// per slot of the buckets, its constraint's two list slots (the colouring's view of its
// moving bodies; a fixed body's side marked as not listed); per list slot, the last task
// that swept a constraint on it in this step, under the step's stamp (entries of earlier
// steps are never cleared: one whose stamp comes round again only makes a task wait for a
// run it need not wait for).
// A progress word holds the colours its run has done, shifted up one, with the low bit set
// while a thread runs the run's next colour. A run's colours are taken in order through
// that word, so "run d has done colour n" tells that all of d's tasks up to n are done.
// The host writes the header, begins and slot sides once per step (colour_task_table.cpp);
// the sweeps write the rest.
//
// Tasks are claimed, not owned: a thread that waits for a run whose next colour no thread
// has claimed (its own thread not yet in the region, or busy with another run) runs it
// itself, after that task's own waits. Every wait is for a task of a lower colour than any
// the waiting thread holds, so no set of threads can wait on one another, and the sweep
// ends however many threads join it; the claims' acquire and the progress words' release
// hand each run's writes on to whoever runs a task after it.
#ifndef TARVIK_COLOUR_TASKS_H
#define TARVIK_COLOUR_TASKS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "../cpu_prefetch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarvik_rbd_shaders2d::colour_tasks {

// Header words.
inline constexpr uint32_t COLOURS = 0;    // colours 1 .. COLOURS are swept as tasks
inline constexpr uint32_t RUNS = 1;       // runs a colour is cut into
inline constexpr uint32_t STAMP = 2;      // the step's, in the low 16 bits
inline constexpr uint32_t SLOT_ROOM = 3;  // slots with room for their sides
inline constexpr uint32_t KEY_ROOM = 4;   // list slots with room for their last task
// Colours with room in the table: the parts after the begins lie where this says, so
// that the last tasks of earlier steps stay in their places while the colours vary.
inline constexpr uint32_t COLOUR_ROOM = 5;
inline constexpr uint32_t HEADER_WORDS = 16;
inline constexpr uint32_t LEVEL_STRIDE = 16;  // a progress word per cache line
inline constexpr uint32_t MAX_RUNS = 64;
inline constexpr uint32_t MAX_COLOURS = 1023;
inline constexpr uint32_t NOT_LISTED = 0xffffffffu;

// Where the parts of a table with room for `colours` colours, `runs` runs and `slots` slots
// begin, in words.
constexpr uint32_t levels_at(bool unbiased, uint32_t runs) {
  return HEADER_WORDS + (unbiased ? LEVEL_STRIDE * runs : 0u);
}
constexpr uint32_t begins_at(uint32_t runs) { return HEADER_WORDS + 2u * LEVEL_STRIDE * runs; }
constexpr uint32_t needs_at(uint32_t colours, uint32_t runs) {
  return begins_at(runs) + colours * (runs + 1u);
}
constexpr uint64_t sides_at(uint32_t colours, uint32_t runs) {
  return uint64_t{needs_at(colours, runs)} + uint64_t{colours} * runs * runs;
}
constexpr uint64_t last_at(uint32_t colours, uint32_t runs, uint32_t slots) {
  return sides_at(colours, runs) + 2u * uint64_t{slots};
}
constexpr uint64_t table_words(uint32_t colours, uint32_t runs, uint32_t slots, uint32_t keys) {
  return last_at(colours, runs, slots) + keys;
}

// A last-task entry: stamp, colour, run.
constexpr uint32_t last_entry(uint32_t stamp, uint32_t colour, uint32_t run) {
  return (stamp << 16) | (colour << 6) | run;
}

struct Tasks {
  uint32_t colours = 0, runs = 0, stamp = 0, slots = 0, keys = 0;
  uint32_t* levels = nullptr;        // this sweep's progress words
  uint32_t* other_levels = nullptr;  // the other kind's, reset for its next sweep
  const uint32_t* begins = nullptr;
  uint32_t* needs = nullptr;
  const uint32_t* sides = nullptr;
  uint32_t* last = nullptr;
};

// The tasks of a table of `words` words for a biased or unbiased sweep; false when the
// header does not fit them.
inline bool tasks_of(uint32_t* table, uint64_t words, bool unbiased, Tasks& t) {
  if (words < HEADER_WORDS) return false;
  t.colours = table[COLOURS];
  t.runs = table[RUNS];
  t.stamp = table[STAMP] & 0xffffu;
  t.slots = table[SLOT_ROOM];
  t.keys = table[KEY_ROOM];
  const uint32_t room = table[COLOUR_ROOM];
  if (t.runs == 0 || t.runs > MAX_RUNS || room > MAX_COLOURS || t.colours > room ||
      table_words(room, t.runs, t.slots, t.keys) > words)
    return false;
  t.levels = table + levels_at(unbiased, t.runs);
  t.other_levels = table + levels_at(!unbiased, t.runs);
  t.begins = table + begins_at(t.runs);
  t.needs = table + needs_at(room, t.runs);
  t.sides = table + sides_at(room, t.runs);
  t.last = table + last_at(room, t.runs, t.slots);
  return true;
}

inline std::atomic_ref<uint32_t> level(const Tasks& t, uint32_t run) {
  return std::atomic_ref<uint32_t>(t.levels[run * LEVEL_STRIDE]);
}

// A wait for run `run`'s progress word to change from `w`, as the pool's own waits go:
// pause a while, then yield the core between looks, then, once the wait has gone on for
// 200 us, sleep until the word changes. On a loaded machine a thread that only spun (or
// only yielded) took the core from the very thread it waited for.
struct Wait {
  uint32_t spins = 0;
  std::chrono::steady_clock::time_point yielding_since{};
};

inline void wait_for_change(const Tasks& t, uint32_t run, uint32_t w, Wait& wait) {
  if (wait.spins < 2048u) {
    ++wait.spins;
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
    return;
  }
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (wait.spins == 2048u) {
    ++wait.spins;
    wait.yielding_since = now;
  }
  if (now - wait.yielding_since < std::chrono::microseconds(200)) {
    std::this_thread::yield();
    return;
  }
  level(t, run).wait(w, std::memory_order_acquire);
}

// Says run `run` has done `colour`, and wakes any thread asleep on it.
inline void say_done(const Tasks& t, uint32_t run, uint32_t colour) {
  std::atomic_ref<uint32_t> word = level(t, run);
  word.store(colour << 1, std::memory_order_release);
  word.notify_all();
}

// Task (colour, run)'s slots, first and end.
inline const uint32_t* task_begin(const Tasks& t, uint32_t colour, uint32_t run) {
  return t.begins + std::size_t{colour - 1u} * (t.runs + 1u) + run;
}

inline uint32_t* task_needs(const Tasks& t, uint32_t colour, uint32_t run) {
  return t.needs + (std::size_t{colour - 1u} * t.runs + run) * t.runs;
}

// The noting sweep's notes on slots [first, end) of task (colour, run), every earlier
// colour done: into `need`, what the task must wait for, from the last tasks on its
// bodies; under its bodies, the task as their last.
inline void note_slots(const Tasks& t, uint32_t colour, uint32_t run, uint32_t first, uint32_t end,
                       uint32_t* need) {
  const uint32_t mine = last_entry(t.stamp, colour, run);
  end = std::min(end, t.slots);
  for (uint32_t slot = first; slot < end; ++slot) {
    // The last tasks eight slots on, asked for to be written: the tasks of the colours
    // before, on other cores, wrote them last, and the notes waited on each in turn.
    if (slot + 8u < end) {
      const uint32_t ahead0 = t.sides[2u * (slot + 8u)], ahead1 = t.sides[2u * (slot + 8u) + 1u];
      if (ahead0 < t.keys) tarvik_prefetch_line_to_write(&t.last[ahead0]);
      if (ahead1 < t.keys) tarvik_prefetch_line_to_write(&t.last[ahead1]);
    }
    for (uint32_t side = 0; side < 2u; ++side) {
      const uint32_t key = t.sides[2u * slot + side];
      if (key >= t.keys) continue;  // not listed: a fixed body
      const uint32_t before = t.last[key];
      t.last[key] = mine;
      const uint32_t c = (before >> 6) & 0x3ffu, d = before & 0x3fu;
      if ((before >> 16) == t.stamp && c < colour && d < t.runs) need[d] = std::max(need[d], c);
    }
  }
}

// In the noting sweep every thread waits for every task of a colour before the next colour.
// A run whose own thread is away (the pool's side work holds one thread for the first
// milliseconds of the mixed scene's step; another program has the core) has each task
// claimed by one waiting thread, while the rest wait on it. Such a task is cut into pieces
// that every thread waiting for it may take. A piece's slots begin four apart from the
// task's first, as a task's own sweep takes them four at a time.
inline constexpr uint32_t NOTING_PIECES = 4;
// On each run's progress line, after the progress word: the noting sweep's next piece of
// the run's task (the colour in the bits above the low eight, so that a word left from an
// earlier task is never taken for this one's) and how many of its pieces are done.
inline constexpr uint32_t PIECE_WORD = 1;
inline constexpr uint32_t PIECES_DONE = 2;

inline std::atomic_ref<uint32_t> piece_word(const Tasks& t, uint32_t run) {
  return std::atomic_ref<uint32_t>(t.levels[run * LEVEL_STRIDE + PIECE_WORD]);
}

inline std::atomic_ref<uint32_t> pieces_done(const Tasks& t, uint32_t run) {
  return std::atomic_ref<uint32_t>(t.levels[run * LEVEL_STRIDE + PIECES_DONE]);
}

inline uint32_t piece_begin(uint32_t first, uint32_t last, uint32_t piece) {
  if (piece >= NOTING_PIECES) return last;
  return first + (static_cast<uint32_t>(uint64_t{last - first} * piece / NOTING_PIECES) & ~3u);
}

// Takes pieces of task (colour, run) of the noting sweep while any are left, and notes and
// sweeps them; whoever finishes its last piece says the run has done the colour. False when
// it took none (none opened for this colour yet, or all taken).
template <class Sweep>
bool run_pieces(const Tasks& t, uint32_t colour, uint32_t run, Sweep& sweep) {
  std::atomic_ref<uint32_t> word = piece_word(t, run);
  const uint32_t* const begin = task_begin(t, colour, run);
  // Gathered here and written once: the rows of a colour's tasks lie side by side, several
  // to a line (two at eight runs), and the runs note at the same time, so a store into the
  // row at each slot passed the line between their cores.
  uint32_t need[MAX_RUNS] = {};
  uint32_t ran = 0;
  uint32_t w = word.load(std::memory_order_acquire);
  while ((w >> 8) == colour && (w & 0xffu) < NOTING_PIECES) {
    if (!word.compare_exchange_weak(w, w + 1u, std::memory_order_acquire, std::memory_order_acquire)) continue;
    const uint32_t piece = w & 0xffu;
    const uint32_t first = piece_begin(begin[0], begin[1], piece), last = piece_begin(begin[0], begin[1], piece + 1u);
    note_slots(t, colour, run, first, last, need);
    sweep(colour, first, last);
    ++ran;
    w = word.load(std::memory_order_acquire);
  }
  if (ran == 0) return false;
  uint32_t* const row = task_needs(t, colour, run);
  if (ran == NOTING_PIECES) {
    std::copy(need, need + t.runs, row);  // no other thread took a piece: the row is this one's
  } else {
    for (uint32_t d = 0; d < t.runs; ++d) {
      if (need[d] == 0u) continue;
      std::atomic_ref<uint32_t> r(row[d]);
      uint32_t had = r.load(std::memory_order_relaxed);
      while (had < need[d] && !r.compare_exchange_weak(had, need[d], std::memory_order_relaxed)) {
      }
    }
  }
  // The count's release and acquire hand every piece's writes on to the last one's thread.
  if (pieces_done(t, run).fetch_add(ran, std::memory_order_acq_rel) + ran == NOTING_PIECES) say_done(t, run, colour);
  return true;
}

// The noting sweep's task (colour, run), its claim held and every earlier colour done: its
// pieces opened to every thread, an empty row for what it needs, and those pieces this
// thread can take.
template <class Sweep>
void open_pieces(const Tasks& t, uint32_t colour, uint32_t run, Sweep& sweep) {
  std::fill(task_needs(t, colour, run), task_needs(t, colour, run) + t.runs, 0u);
  pieces_done(t, run).store(0u, std::memory_order_relaxed);
  piece_word(t, run).store(colour << 8, std::memory_order_release);
  run_pieces(t, colour, run, sweep);
}

// How long a thread waits for a run that is between two colours before it takes the next
// one itself, in pauses: the run's own thread takes it within a fraction of this, unless it
// is not in the region (or not on a core). Taken at once, the run's next colour went to
// whichever thread was waiting for it right then, away from the cache that held its slots.
inline constexpr uint32_t PATIENCE = 256;

template <bool noting, class Sweep>
void run_claimed(const Tasks& t, uint32_t colour, uint32_t run, Sweep& sweep, bool own);

// Returns once run `run` has done colour `colour`, running its next colours itself when
// its own thread leaves them unclaimed.
template <bool noting, class Sweep>
void reach(const Tasks& t, uint32_t run, uint32_t colour, Sweep& sweep) {
  std::atomic_ref<uint32_t> word = level(t, run);
  Wait wait;
  uint32_t idle = 0;
  for (;;) {
    uint32_t w = word.load(std::memory_order_acquire);
    if ((w >> 1) >= colour) return;
    if ((w & 1u) == 0u) {
      if (++idle > PATIENCE &&
          word.compare_exchange_weak(w, w | 1u, std::memory_order_acquire, std::memory_order_relaxed)) {
        run_claimed<noting>(t, (w >> 1) + 1u, run, sweep, false);
        wait = Wait{};
        idle = 0;
        continue;
      }
      // Between two colours, or its thread waiting for what the next needs.
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
      continue;
    }
    // Claimed: in the noting sweep its pieces are anyone's.
    if (noting && run_pieces(t, (w >> 1) + 1u, run, sweep)) {
      wait = Wait{};
      continue;
    }
    wait_for_change(t, run, w, wait);
  }
}

// Waits for (or runs) what task (colour, run) needs: in the noting sweep every run's
// colour before, else the runs its needs name.
template <bool noting, class Sweep>
void wait_for_needs(const Tasks& t, uint32_t colour, uint32_t run, Sweep& sweep) {
  if (noting) {
    for (uint32_t d = 0; d < t.runs; ++d)
      if (d != run) reach<noting>(t, d, colour - 1u, sweep);
    return;
  }
  const uint32_t* const need = task_needs(t, colour, run);
  for (uint32_t d = 0; d < t.runs; ++d)
    if (need[d] != 0u && d != run) reach<noting>(t, d, need[d], sweep);
}

// Task (colour, run), its claim held (`own`: by the run's own thread): what it needs (done
// already when its own thread claimed it), in the noting sweep its notes, its slots, and
// the word that says the run has done the colour. A run's colours are claimed in order, so
// its own earlier colours are done. In the noting sweep a task another thread claimed, its
// run's own thread away or late, is swept in pieces that the threads waiting for it take
// too (see NOTING_PIECES); one its own thread claimed is swept whole, as the pieces' cold
// starts and the slots' lines taken to other cores cost more than the waits they save
// when every run has its thread.
template <bool noting, class Sweep>
void run_claimed(const Tasks& t, uint32_t colour, uint32_t run, Sweep& sweep, bool own) {
  wait_for_needs<noting>(t, colour, run, sweep);
  const uint32_t* const begin = task_begin(t, colour, run);
  if (noting && !own) {
    open_pieces(t, colour, run, sweep);
    return;
  }
  if (noting) {
    uint32_t need[MAX_RUNS] = {};
    note_slots(t, colour, run, begin[0], begin[1], need);
    std::copy(need, need + t.runs, task_needs(t, colour, run));
  }
  sweep(colour, begin[0], begin[1]);
  say_done(t, run, colour);
}

// Workgroup (run, colour) of a sweep: task (colour, run) once the run's colours before it
// and what it needs are done, unless another thread has run it or runs it. A workgroup per
// task (run by run, colour by colour in each) rather than one per run, each holding its
// thread for the whole sweep: a pool thread takes its own run's workgroups first and then
// what other threads left, so a thread that is slow, or off its core between two tasks,
// leaves its later tasks to the others, as it leaves its pieces of a launch per colour;
// and the sweep ends without waiting for a thread that holds no task.
// sweep(colour, first, last) sweeps slots [first, last) of the colour. `noting`: the step's
// first sweep (see above). The thread claims the task only once what it needs is done: a
// claim held through the wait would keep the task from any other thread while this one
// sleeps or is off its core.
template <bool noting, class Sweep>
void run_task(const Tasks& t, uint32_t run, uint32_t colour, Sweep& sweep) {
  if (run >= t.runs) return;
  // Each sweep's first workgroups of the runs reset the other kind's words for its next sweep.
  if (colour == 1u)
    std::atomic_ref<uint32_t>(t.other_levels[run * LEVEL_STRIDE]).store(0u, std::memory_order_relaxed);
  if (colour == 0u || colour > t.colours) return;
  std::atomic_ref<uint32_t> word = level(t, run);
  for (;;) {
    uint32_t w = word.load(std::memory_order_acquire);
    if ((w >> 1) >= colour) return;
    if ((w >> 1) + 1u < colour) {
      // The run's colours before this one: their workgroups hold them, or will.
      reach<noting>(t, run, colour - 1u, sweep);
      continue;
    }
    // Another thread's: its workgroup keeps the sweep open until the task is done.
    if ((w & 1u) != 0u) return;
    wait_for_needs<noting>(t, colour, run, sweep);
    if (word.compare_exchange_strong(w, w | 1u, std::memory_order_acquire, std::memory_order_relaxed)) {
      run_claimed<noting>(t, colour, run, sweep, true);
      return;
    }
  }
}

}  // namespace tarvik_rbd_shaders2d::colour_tasks

#endif
