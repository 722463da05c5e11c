// How fast the cores a benchmark's threads run on go right now, for telling a slow figure
// from slow code. On a shared virtual machine a virtual CPU's speed is the host's to give:
// one host gave its eight virtual CPUs, at one moment, between 1.1 and 3.2 dependent
// additions per nanosecond to a thread that had its CPU to itself (real-time priority),
// which CPUs were slow changing from minute to minute and sometimes within seconds. A
// step's time follows the speed of the CPUs its threads landed on (one pile moved from CPU
// to CPU in one process: 8.5 ms a step on the fast ones, 12.5 on the slow ones), so a
// run's figure is read together with these rates.
//
// The rate is that of a chain of dependent additions, one a cycle on a core that has it to
// itself: about the core's clock in GHz, as the host delivers it.
#pragma once

#include <benchmark/benchmark.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace sorvane::bench {

// Additions per nanosecond on the calling thread, over some 50 to 300 microseconds.
inline double add_chain_rate() {
  constexpr uint64_t kAdds = 150000;
  uint64_t x = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kAdds; ++i) {
    x += 1;
    // Keeps the additions one after another: without it the loop folds into one addition.
    asm volatile("" : "+r"(x));
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return ns > 0.0 ? static_cast<double>(x) / ns : 0.0;
}

struct CoreRates {
  double slowest = 0.0;
  double fastest = 0.0;
};

// The add-chain rates of the threads a pool pass of `threads` pieces reaches: each piece
// waits (up to 2 ms) until every piece has started, so that the pieces run on as many
// threads as will come, and then measures its thread three times, keeping the best (a
// measurement the system interrupted is not the core's speed).
inline CoreRates core_rates(int threads) {
  std::atomic<int> arrived{0};
  std::mutex m;
  CoreRates r{1e30, 0.0};
  tbb::parallel_for(
      0, std::max(threads, 1), 1,
      [&](int) {
        arrived.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (arrived.load() < threads && std::chrono::steady_clock::now() < until) {
        }
        double best = 0.0;
        for (int k = 0; k < 3; ++k) best = std::max(best, add_chain_rate());
        const std::lock_guard lock(m);
        r.slowest = std::min(r.slowest, best);
        r.fastest = std::max(r.fastest, best);
      },
      tbb::simple_partitioner{});
  return r;
}

// The slowest and fastest rates of two measurements (before and after a benchmark's
// window) as the counters core_rate_slowest and core_rate_fastest.
inline void report_core_rates(const CoreRates& before, const CoreRates& after,
                              benchmark::State& state) {
  state.counters["core_rate_slowest"] = std::min(before.slowest, after.slowest);
  state.counters["core_rate_fastest"] = std::max(before.fastest, after.fastest);
}

}  // namespace sorvane::bench
