// Per-particle passes: on the calling thread for small worlds, on the worker pool for
// large ones. Each item writes only its own outputs, so the results are the same bits
// either way; the caller returns only when every item is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace sorvane {

// Below this many items a pass stays on the calling thread.
inline constexpr std::size_t PARALLEL_MIN_ITEMS = 4096;

using RangeBody = void (*)(void* context, std::size_t begin, std::size_t end);

// How many threads the pool may use right now (a global limit included).
int pool_concurrency();

// A pair pass that adds into both particles of a pair may have a pooled form that gathers
// per particle in the serial order, with the same bits. Keeping that order costs it
// several times the serial form's work, so it pays only from this many threads on.
inline constexpr int GATHER_MIN_THREADS = 4;
inline bool gather_pays(std::size_t items) {
  return items >= PARALLEL_MIN_ITEMS && pool_concurrency() >= GATHER_MIN_THREADS;
}

// Sets a flag that items of a pass on many threads may all set: read before written, so that
// once it is set no thread stores to it again and its line stays shared between the cores,
// where a store for every item that sets it would pass the line from core to core.
inline void raise_flag(std::atomic<bool>& flag) {
  if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
}

// Items per pool task for per-particle work: small enough against neighbour work.
inline constexpr std::size_t PARTICLE_GRAIN = 256;

// Items per pool task for per-cell work: a cell holds a few particles (a dozen at most), so
// the pool takes cells in smaller pieces than particles, and a world of 10,000 particles
// still splits into several pieces per thread.
inline constexpr std::size_t CELL_GRAIN = 32;

// Runs body over [0, n) in chunks of about `grain` items on the pool and waits (the pool
// lives in the .cpp so its headers stay out of the simulation's).
void run_on_pool(std::size_t n, void* context, RangeBody body, std::size_t grain = PARTICLE_GRAIN);

// While one made with `hold` lives, the pool's threads stay awake through the serial work
// between passes (see pool::hold_threads): for a whole substep on the CPU, whose passes
// follow each other at once.
class PoolThreadsHeld {
 public:
  explicit PoolThreadsHeld(bool hold);
  ~PoolThreadsHeld();
  PoolThreadsHeld(const PoolThreadsHeld&) = delete;
  PoolThreadsHeld& operator=(const PoolThreadsHeld&) = delete;

 private:
  bool held_;
};

// The pool's side work (see pool::begin_side_work), for side_by_side below.
bool begin_side(void* context, void (*body)(void* context));
void finish_side();

// Runs `side` on another of the pool's threads while `main` runs on this one (its passes
// taken by the rest of the pool), and returns when both are done; where the pool cannot take
// it (one thread, or inside a pass), `main` and then `side` run here. The two must share
// nothing that either writes, so the results are the same bits either way.
template <typename Side, typename Main>
void side_by_side(Side&& side, Main&& main) {
  using S = std::remove_reference_t<Side>;
  const bool beside = begin_side(const_cast<void*>(static_cast<const void*>(&side)),
                                 [](void* c) { (*static_cast<S*>(c))(); });
  main();
  if (beside) {
    finish_side();
  } else {
    side();
  }
}

// `grain` 1 suits items that are themselves runs of many particles.
template <typename F>
void for_each_item(std::size_t n, bool on_pool, F&& f, std::size_t grain = PARTICLE_GRAIN) {
  if (!on_pool) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  using Fn = std::remove_reference_t<F>;
  run_on_pool(n, const_cast<void*>(static_cast<const void*>(&f)),
              [](void* c, std::size_t b, std::size_t e) {
                Fn& fn = *static_cast<Fn*>(c);
                for (std::size_t i = b; i < e; ++i) fn(i);
              },
              grain);
}

// The usual pass: pooled from PARALLEL_MIN_ITEMS items on.
template <typename F>
void for_each_particle(std::size_t n, F&& f) {
  for_each_item(n, n >= PARALLEL_MIN_ITEMS, static_cast<F&&>(f));
}

}  // namespace sorvane
