// The CPU back end running the test kernels directly: dispatch counts, ids, grid-stride
// loops, atomics across workgroups, barrier kernels as coroutines, bounds failures.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coroutine_kernel_runner.h"
#include "coroutine_stack_pool.h"
#include "cpu_kernel_runner.h"
#include "kernel_registry.h"
#include "pool/worker_pool.h"
#include "test_records.h"

namespace sorvane::kl {
namespace {

using kernel_test_records::TestParams;

const KernelInfo& test_kernel(const std::string& entry) { return kernel("sorvane_tests::kernel_test::" + entry); }

// Host memory of one launch of the test module, bound at binding 0..3.
struct Launch {
  TestParams params{};
  std::vector<uint32_t> words;
  std::vector<uint32_t> counters = std::vector<uint32_t>(2, 0);
  std::vector<glm::uvec4> ids = std::vector<glm::uvec4>(1);

  void run(const std::string& entry, glm::uvec3 workgroups) {
    const KernelInfo& k = test_kernel(entry);
    bind(*k.module, 0, 0, &params, sizeof params);
    bind(*k.module, 0, 1, words.data(), words.size() * sizeof(uint32_t));
    bind(*k.module, 0, 2, counters.data(), counters.size() * sizeof(uint32_t));
    bind(*k.module, 0, 3, ids.data(), ids.size() * sizeof(glm::uvec4));
    run_workgroups(k, workgroups);
  }
};

constexpr uint32_t kUntouched = 0xdeadbeef;

TEST(CpuKernelRunner, DispatchCountsDecideWhichInvocationsRun) {
  const glm::uvec3 size = test_kernel("mark_below_count").local_size;
  struct Case {
    const char* what;
    glm::uvec3 workgroups;
    uint32_t written;  // words 0 .. written-1 are written, and counted
  } cases[] = {
      {"257 threads on a 256-wide kernel", workgroups_for_threads(size, {257, 1, 1}), 257},
      {"0 threads", workgroups_for_threads(size, {0, 1, 1}), 0},
      {"zero workgroups along x", {0, 1, 1}, 0},
      {"zero workgroups along y", {2, 0, 1}, 0},
      {"zero workgroups along z", {2, 1, 0}, 0},
      {"one thread is one whole workgroup", workgroups_for_threads(size, {1, 1, 1}), 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch l;
    l.params.n = 257;
    l.words.assign(512, kUntouched);
    l.run("mark_below_count", c.workgroups);
    EXPECT_EQ(l.counters[0], c.written);
    for (uint32_t i = 0; i < 512; ++i)
      ASSERT_EQ(l.words[i], i < c.written ? i * 2 + 1 : kUntouched) << "word " << i;
  }
  EXPECT_EQ(workgroups_for_threads(size, {257, 3, 5}), glm::uvec3(2, 3, 5));
  EXPECT_EQ(workgroups_for_threads(size, {0xffffffffu, 1, 1}), glm::uvec3(16777216, 1, 1));
}

TEST(CpuKernelRunner, GridStrideLoopProcessesEveryElementOnce) {
  for (uint32_t groups : {1u, 3u, 16u, 100u}) {
    SCOPED_TRACE(groups);
    Launch l;
    l.params.n = 1000;
    l.words.assign(1000, 0);
    l.run("grid_stride_increment", {groups, 1, 1});
    EXPECT_EQ(l.counters[0], 1000u);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(l.words[i], 1u) << "element " << i;
  }
}

TEST(CpuKernelRunner, AtomicCounterIsExactWhateverThePoolSize) {
  for (const char* entry : {"count_atomically", "count_atomically_relaxed"}) {
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(std::string(entry) + " on " + std::to_string(threads));
      tbb::task_arena arena(threads);
      Launch l;
      arena.execute([&] { l.run(entry, {1000, 1, 1}); });
      EXPECT_EQ(l.counters[0], 64000u);
      EXPECT_EQ(l.counters[1], 63999u);  // every ticket was handed out once
    }
  }
}

// A phased run: a chain of rotate_halves steps (each reading what the one before wrote, in
// other workgroups), some of them done as host work (64 words a unit), steps without
// workgroups, steps of a single workgroup or unit (among them a counting and a host step),
// and count_into_record steps whose single record must be written back before the next
// step binds it again. Some rotate_halves steps run another kernel beside them, which
// touches none of their memory: write_ids on a 3-D grid, or count_into_record (its record
// written back with the phase), with fewer, more, a single or no workgroups, or beside a
// step of none. Its look-ahead reads the step it is given, as a kept launch's does, and
// notes any step it was given that was not made yet or lies past the chain.
struct PhasedChain {
  static constexpr uint32_t kN = 64 * 37;
  std::vector<TestParams> params;
  std::vector<glm::uvec3> counts;
  std::vector<bool> counting;  // count_into_record instead of rotate_halves
  std::vector<bool> on_host;   // rotate_halves' step as host work
  std::vector<uint32_t> beside;          // 0, or 1 write_ids, 2 count_into_record beside it
  std::vector<glm::uvec3> beside_counts;
  uint32_t host_step = 0;      // the step a host unit works on
  std::vector<uint32_t> words = std::vector<uint32_t>(2 * kN);
  std::vector<glm::uvec4> ids = std::vector<glm::uvec4>(5 * 4 * 3 * 2 * 2 * 2, glm::uvec4(7));  // the largest grid's
  std::vector<uint32_t> counters = std::vector<uint32_t>(2, 0);
  kernel_test_records::DispatchArgs tally{0, 0, 0};
  const std::atomic<uint64_t>* made = nullptr;  // while its steps are made during the run
  std::atomic<uint32_t> looked_amiss{0};
  std::atomic<uint32_t> looked_mode_sum{0};

  PhasedChain() {
    for (uint32_t i = 0; i < 2 * kN; ++i) words[i] = i * 2654435761u;
    for (uint32_t p = 0; p < 60; ++p) {
      params.push_back(TestParams{kN, p % 2, p});
      counting.push_back(p % 7 == 3);
      on_host.push_back(p % 9 == 6);
      // Every fifth step has no workgroups, some have one, some fewer than there are
      // participants (whose runs get no piece); the others cover the words with a few to
      // spare.
      counts.push_back(glm::uvec3(p % 5 == 4 ? 0 : p % 8 == 1 ? 1 : p % 6 == 2 ? 3 : 38, 1, 1));
      const bool may = !counting[p] && !on_host[p];
      beside.push_back(may && p % 4 == 1 ? 1 : may && p % 4 == 2 ? 2 : 0);
      const uint32_t b = p % 11;
      beside_counts.push_back(beside[p] == 1 ? glm::uvec3(1 + b % 5, 1 + b % 3, 1 + b % 2)
                                             : glm::uvec3(b == 3 ? 0 : b == 5 ? 1 : 5 * b, 1, 1));
    }
    // A phase of one workgroup of each, and one of the beside kernel's only.
    counts[10] = glm::uvec3(1, 1, 1);
    beside[10] = 1;
    beside_counts[10] = glm::uvec3(1, 1, 1);
    counts[11] = glm::uvec3(0, 1, 1);
    beside[11] = 2;
    beside_counts[11] = glm::uvec3(1, 1, 1);
  }
  static void host_unit(void* context, uint32_t unit) {
    PhasedChain& c = *static_cast<PhasedChain*>(context);
    const TestParams& t = c.params[c.host_step];
    const uint32_t src = t.mode == 0 ? 0 : kN, dst = t.mode == 0 ? kN : 0;
    for (uint32_t i = unit * 64; i < std::min(kN, unit * 64 + 64); ++i)
      c.words[dst + i] = c.words[src + (i + kN / 2 + 1) % kN] * 3u + t.unused;
  }
  static void look_ahead(void* context, uint32_t p) {
    PhasedChain& c = *static_cast<PhasedChain*>(context);
    if (p >= c.params.size() ||
        (c.made != nullptr && (c.made->load(std::memory_order_acquire) & ~kAllPhasesMade) <= p)) {
      c.looked_amiss.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    c.looked_mode_sum.fetch_add(c.params[p].mode, std::memory_order_relaxed);
  }
  static PhaseLaunch open(void* context, uint32_t p) {
    PhasedChain& c = *static_cast<PhasedChain*>(context);
    if (c.on_host[p]) {
      c.host_step = p;
      PhaseLaunch l;
      l.counts = glm::uvec3(c.counts[p].x <= 1 ? c.counts[p].x : kN / 64, 1, 1);
      l.host = &host_unit;
      l.host_context = &c;
      return l;
    }
    const KernelInfo& k = test_kernel(c.counting[p] ? "count_into_record" : "rotate_halves");
    bind(k, 0, 0, &c.params[p], sizeof(TestParams));
    bind(k, 0, 1, c.words.data(), c.words.size() * sizeof(uint32_t));
    bind(k, 0, 2, c.counters.data(), c.counters.size() * sizeof(uint32_t));
    bind(k, 0, 4, &c.tally, sizeof c.tally);
    PhaseLaunch l{&k, c.counts[p]};
    if (c.beside[p] != 0) {
      const KernelInfo& b = test_kernel(c.beside[p] == 1 ? "write_ids" : "count_into_record");
      bind(b, 0, 3, c.ids.data(), c.ids.size() * sizeof(glm::uvec4));
      bind(b, 0, 4, &c.tally, sizeof c.tally);
      l.beside = &b;
      l.beside_counts = c.beside_counts[p];
    }
    return l;
  }
};

TEST(CpuKernelRunner, PhasedRunsEqualTheLaunchesOneAfterAnother) {
  PhasedChain want;
  {
    tbb::task_arena one(1);
    one.execute([&] {
      for (uint32_t p = 0; p < want.params.size(); ++p) {
        const PhaseLaunch l = PhasedChain::open(&want, p);
        if (l.host != nullptr) {
          for (uint32_t u = 0; u < l.counts.x; ++u) l.host(l.host_context, u);
        } else {
          run_workgroups(*l.kernel, l.counts);
          if (l.beside != nullptr) run_workgroups(*l.beside, l.beside_counts);
        }
      }
    });
  }
  ASSERT_GT(want.counters[0], 0u);
  ASSERT_GT(want.tally.x, 0u);
  ASSERT_NE(want.ids[0], glm::uvec4(7));
  struct Case {
    const char* what;
    int concurrency, reserved_for_callers;
  } cases[] = {
      {"one thread", 1, 1},
      {"two threads", 2, 1},
      {"eight threads", 8, 1},
      // Eight participants, but no worker may join: the calling thread runs every piece.
      {"eight participants on the calling thread alone", 8, 8},
  };
  // All phases known before the run, or made one by one while it runs (each step's
  // parameters written just before it is counted made, now and then after a pause that
  // lets the run catch up and wait).
  for (const bool made_while_running : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(made_while_running ? "made while running" : "all known");
      tbb::task_arena arena(c.concurrency, static_cast<unsigned>(c.reserved_for_callers));
      for (int repeat = 0; repeat < 5; ++repeat) {
        PhasedChain got;
        const auto phases = static_cast<uint32_t>(got.params.size());
        arena.execute([&] {
          if (!made_while_running) {
            run_phases(phases, &PhasedChain::open, &got, nullptr, &PhasedChain::look_ahead);
            return;
          }
          std::atomic<uint64_t> made{0};
          const std::vector<TestParams> params = got.params;
          std::fill(got.params.begin(), got.params.end(), TestParams{});
          got.made = &made;
          const bool begun = begin_phases(&PhasedChain::open, &got, made, &PhasedChain::look_ahead);
          for (uint32_t p = 0; p < phases; ++p) {
            got.params[p] = params[p];
            made.store(p + 1, std::memory_order_release);
            if (p % 13 == 5) std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          if (begun) {
            made.store(phases | kAllPhasesMade, std::memory_order_release);
            end_phases();
          } else {
            run_phases(phases, &PhasedChain::open, &got, nullptr, &PhasedChain::look_ahead);
          }
          got.made = nullptr;
        });
        EXPECT_EQ(got.looked_amiss.load(), 0u);
        ASSERT_EQ(got.words, want.words);
        ASSERT_EQ(got.counters, want.counters);
        ASSERT_EQ(got.ids, want.ids);
        EXPECT_EQ(got.tally.x, want.tally.x);
        EXPECT_EQ(got.tally.y, want.tally.y);
      }
    }
  }
}

// Runs of host work back to back: unit u of phase p counts itself, after checking that
// every unit of phase p - 1 has. The caller of a run does not wait for its other threads
// to leave, so each run starts while threads of the one before may still be looking at it.
struct CountedUnits {
  static constexpr uint32_t kPhases = 6;
  static constexpr uint32_t kRoom = 2048;  // units a phase may have
  uint32_t units[kPhases];
  std::vector<std::atomic<uint32_t>> counts = std::vector<std::atomic<uint32_t>>(kPhases * kRoom);
  std::atomic<uint32_t> done[kPhases] = {};
  std::atomic<uint32_t> early{0};  // units that ran before the phase before them ended
  uint32_t phase = 0;

  static void unit(void* context, uint32_t u) {
    CountedUnits& c = *static_cast<CountedUnits*>(context);
    if (c.phase > 0 && c.done[c.phase - 1].load(std::memory_order_relaxed) != c.units[c.phase - 1])
      c.early.fetch_add(1, std::memory_order_relaxed);
    c.counts[c.phase * kRoom + u].fetch_add(1, std::memory_order_relaxed);
    c.done[c.phase].fetch_add(1, std::memory_order_relaxed);
  }
  static PhaseLaunch open(void* context, uint32_t p) {
    CountedUnits& c = *static_cast<CountedUnits*>(context);
    c.phase = p;
    PhaseLaunch l;
    l.counts = glm::uvec3(c.units[p], 1, 1);
    l.host = &unit;
    l.host_context = &c;
    if (c.run_count[p] != 0) {
      l.run_ends = c.run_ends[p].data();
      l.run_count = c.run_count[p];
    }
    return l;
  }
  // Runs given to phase p (none while run_count[p] is 0).
  uint32_t run_count[kPhases] = {};
  std::vector<uint32_t> run_ends[kPhases];
  // The first phase whose units did not each run once, or kPhases.
  uint32_t first_wrong() const {
    for (uint32_t p = 0; p < kPhases; ++p)
      for (uint32_t u = 0; u < kRoom; ++u)
        if (counts[p * kRoom + u].load() != (u < units[p] ? 1u : 0u)) return p;
    return kPhases;
  }
};

// Runs c's phases as one run_phases call (`whole`) or begun and ended (run_phases when the
// begin is refused).
void run_counted(CountedUnits& c, bool whole) {
  if (!whole) {
    std::atomic<uint64_t> made{CountedUnits::kPhases | kAllPhasesMade};
    if (begin_phases(&CountedUnits::open, &c, made)) {
      end_phases();
      return;
    }
  }
  run_phases(CountedUnits::kPhases, &CountedUnits::open, &c, nullptr);
}

TEST(CpuKernelRunner, PhasedRunsBackToBackEachRunEveryUnitOnceInOrder) {
  tbb::task_arena arena(8, 1);
  arena.execute([] {
    for (uint32_t run = 0; run < 400; ++run) {
      CountedUnits c;
      for (uint32_t p = 0; p < CountedUnits::kPhases; ++p) c.units[p] = (run * 7 + p * 53) % 257;
      run_counted(c, run % 2 == 0);
      ASSERT_EQ(c.first_wrong(), CountedUnits::kPhases) << "run " << run;
      ASSERT_EQ(c.early.load(), 0u) << "run " << run;
    }
  });
}

// Phases with runs given to their participants, back to back with even ones: however the
// runs are cut, and when they cannot be used (a run without units, ends short of the
// phase's count, another participant count), each unit of a phase runs once, after every
// unit of the phase before. Runs whose ends come from a later phase are read by threads
// that come late to one, so phases of every kind follow one another many times.
TEST(CpuKernelRunner, PhasesWithGivenRunsRunEveryUnitOnceInOrder) {
  tbb::task_arena arena(8, 1);
  arena.execute([] {
    const uint32_t n = phase_participants();
    ASSERT_GT(n, 1u);
    enum Cut { even, uneven, one_long, empty_run, short_of_count, other_count, none };
    for (uint32_t run = 0; run < 300; ++run) {
      CountedUnits c;
      for (uint32_t p = 0; p < CountedUnits::kPhases; ++p) {
        const auto cut = static_cast<Cut>((run + p) % 7);
        // Up to 2,047 units: pieces of several units, which the runs' ends need not meet.
        const uint32_t units = cut == none ? (run * 7 + p * 53) % 257 : n + (run * 131 + p * 31) % (2040 - n);
        c.units[p] = units;
        if (cut == none) continue;
        std::vector<uint32_t>& ends = c.run_ends[p];
        for (uint32_t j = 1; j <= n; ++j) {
          switch (cut) {
            case even: ends.push_back(static_cast<uint32_t>(even_run_begin(n, units, j))); break;
            // Runs growing with j, every one at least a unit.
            case uneven: ends.push_back(j + (units - n) * j * j / (n * n)); break;
            case one_long: ends.push_back(j == n ? units : j); break;
            case empty_run: ends.push_back(j == 1 ? 0 : j == n ? units : j); break;
            case short_of_count: ends.push_back(j == n ? units - 1 : j); break;
            case other_count: ends.push_back(j + (units - n) * j / n); break;
            case none: break;
          }
        }
        c.run_count[p] = cut == other_count ? n - 1 : n;
      }
      run_counted(c, run % 2 == 0);
      ASSERT_EQ(c.first_wrong(), CountedUnits::kPhases) << "run " << run;
      ASSERT_EQ(c.early.load(), 0u) << "run " << run;
    }
  });
}

// Work cut into one part per free thread leaves out the thread side work holds from when
// it is posted until it is done, not until its caller sees it done: a part for that thread
// would wait for another's. One thread has no side work and keeps its one part.
TEST(CpuKernelRunner, ThreadsFreeLeaveOutTheOneSideWorkHolds) {
  tbb::task_arena arena(8, 1);
  arena.execute([] {
    const uint32_t all = pool_concurrency();
    ASSERT_GT(all, 1u);
    EXPECT_EQ(pool_threads_free(), all);
    struct Side {
      std::atomic<bool> running{false}, release{false}, returned{false};
    } side;
    ASSERT_TRUE(sorvane::pool::begin_side_work(&side, [](void* c) {
      auto& s = *static_cast<Side*>(c);
      s.running.store(true);
      while (!s.release.load()) std::this_thread::yield();
      s.returned.store(true);
    }));
    // Posted, and taken or about to be.
    EXPECT_EQ(pool_threads_free(), all - 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!side.running.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    const bool taken = side.running.load();
    if (taken) {
      EXPECT_EQ(pool_threads_free(), all - 1) << "while it runs";
    }
    side.release.store(true);
    if (taken) {
      // Run, its caller not yet told: the thread is back.
      while (!side.returned.load()) std::this_thread::yield();
      uint32_t free = 0;
      while ((free = pool_threads_free()) != all && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      EXPECT_EQ(free, all) << "once it is done";
    }
    sorvane::pool::finish_side_work();
    EXPECT_EQ(pool_threads_free(), all);
    if (!taken) GTEST_SKIP() << "no participant took the side work";
  });
  tbb::task_arena one(1, 1);
  one.execute([] {
    EXPECT_EQ(pool_threads_free(), 1u);
    EXPECT_FALSE(sorvane::pool::begin_side_work(nullptr, [](void*) {}));
  });
}

TEST(CpuKernelRunner, BuiltInIdsInThreeDimensions) {
  const glm::uvec3 groups(3, 2, 2), local(4, 2, 2), grid = groups * local;
  Launch l;
  l.ids.assign(grid.x * grid.y * grid.z, glm::uvec4(kUntouched));
  l.run("write_ids", groups);
  for (uint32_t z = 0; z < grid.z; ++z)
    for (uint32_t y = 0; y < grid.y; ++y)
      for (uint32_t x = 0; x < grid.x; ++x) {
        const uint32_t lin = x + grid.x * (y + grid.y * z);
        const glm::uvec3 w(x / local.x, y / local.y, z / local.z);
        const glm::uvec3 li(x % local.x, y % local.y, z % local.z);
        const glm::uvec4 want(lin, li.x + local.x * (li.y + local.y * li.z),
                              w.x + 100 * w.y + 10000 * w.z, li.x + 10 * li.y + 100 * li.z);
        ASSERT_EQ(l.ids[lin], want) << "invocation " << x << "," << y << "," << z;
      }
}

TEST(CpuKernelRunner, WorkgroupKernelIsCalledOncePerWorkgroupAsItsFirstInvocation) {
  // 3 x 2 workgroups of 16 over 90 words: the last workgroup has 10 of its 16.
  const glm::uvec3 groups(3, 2, 1);
  Launch l;
  l.params.n = 90;
  l.words.assign(100, kUntouched);
  l.ids.assign(6, glm::uvec4(kUntouched));
  l.run("mark_by_workgroup", groups);
  EXPECT_EQ(l.counters[0], 90u);
  EXPECT_EQ(l.counters[1], 6u) << "calls: one per workgroup";
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(l.words[i], i < 90 ? i * 3 + 1 : kUntouched) << "word " << i;
  for (uint32_t w = 0; w < 6; ++w) {
    const glm::uvec3 id(w % groups.x, w / groups.x, 0);
    EXPECT_EQ(l.ids[w], glm::uvec4(id.x * 16, id.y, 0, w)) << "workgroup " << w;
  }
}

// A strided loop taken by invocation 0 visits each item once, in the order the plain runner
// gives: invocation after invocation, each one's items one stride apart. With fewer
// invocations than items (16 x 3 over 100) most take two or three.
TEST(CpuKernelRunner, StridedItemsComeInTheRunnersInvocationOrder) {
  for (uint32_t n : {100u, 40u, 0u}) {
    SCOPED_TRACE(n);
    const uint32_t lanes = 16, groups = 3, stride = lanes * groups;
    Launch l;
    l.params.n = n;
    l.words.assign(110, kUntouched);
    l.counters.assign(groups, 0);
    l.run("mark_strided", {groups, 1, 1});
    std::vector<uint32_t> want(110, kUntouched), taken(groups, 0);
    for (uint32_t w = 0; w < groups; ++w)
      for (uint32_t lane = 0; lane < lanes; ++lane)
        for (uint32_t i = w * lanes + lane; i < n; i += stride) want[i] = taken[w]++;
    EXPECT_EQ(l.words, want);
    EXPECT_EQ(l.counters, taken);
  }
}

TEST(CpuKernelRunner, DialectKeepsGlslSemantics) {
  Launch l;
  l.params.n = 40;
  l.ids.assign(64, glm::uvec4(kUntouched));
  l.run("dialect_semantics", {2, 1, 1});
  for (uint32_t i = 0; i < 64; ++i) {
    if (i >= 40) {
      ASSERT_EQ(l.ids[i], glm::uvec4(kUntouched));
      continue;
    }
    const uint32_t v = i * 3 + 1;  // through the inout parameter
    const float f = static_cast<float>(v) * 0.5f;  // through the out parameter
    const uint32_t msb = static_cast<uint32_t>(31 - __builtin_clz(i + 1));
    const uint32_t bits = v ^ (v >> 3) ^ static_cast<uint32_t>(__builtin_popcount(i)) ^ (msb << 8);
    const float s = 1.0f + 2.0f + 3.0f + static_cast<float>(i);
    const float quarter = std::min(static_cast<float>(i) * 0.25f, 5.0f);
    const float mixed = s + 1.0f + f + quarter + 1.25f;  // a[0] is still 1 after the call
    ASSERT_EQ(l.ids[i].x, bits) << i;
    ASSERT_EQ(l.ids[i].y, std::bit_cast<uint32_t>(mixed)) << i;
    ASSERT_EQ(l.ids[i].z, std::bit_cast<uint32_t>(f)) << i;
    ASSERT_EQ(l.ids[i].w, 1u) << i;
  }
}

TEST(CoroutineKernelRunner, BarriersInAHelperOrderEveryPhase) {
  for (uint32_t n : {256u, 1000u, 4096u}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(n);
    Launch l;
    l.params.n = n;
    l.words.resize(n);
    for (auto& w : l.words) w = rng() % 1000;
    std::vector<uint32_t> want(n);
    for (uint32_t b = 0; b < n; b += 256)
      std::inclusive_scan(l.words.begin() + b, l.words.begin() + std::min(n, b + 256),
                          want.begin() + b);
    l.run("scan_blocks", {(n + 255) / 256, 1, 1});
    EXPECT_EQ(l.words, want);
  }
}

TEST(CoroutineKernelRunner, LastInvocationsWriteIsSeenByTheFirstAfterTheBarrier) {
  Launch l;
  l.words.resize(512);
  std::iota(l.words.begin(), l.words.end(), 0u);
  l.run("reverse_in_group", {2, 1, 1});
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(l.words[i], (i / 256) * 256 + 255 - i % 256);
}

TEST(CoroutineKernelRunner, SharedArraysStartZeroedInEveryWorkgroup) {
  tbb::task_arena one_thread(1);  // every workgroup reuses the same thread's shared array
  Launch l;
  l.words.assign(8, kUntouched);
  one_thread.execute([&] { l.run("count_in_shared", {8, 1, 1}); });
  EXPECT_EQ(l.words, std::vector<uint32_t>(8, 64));
}

TEST(CoroutineKernelRunner, OthersStillMeetAtBarriersAfterOneReturns) {
  for (uint32_t early : {0u, 5u, 63u}) {
    SCOPED_TRACE(early);
    Launch l;
    l.params.mode = early;
    l.words.assign(64, kUntouched);
    l.run("early_return_between_barriers", {1, 1, 1});
    for (uint32_t i = 0; i < 64; ++i) {
      const uint32_t next = (i + 1) % 64;
      const uint32_t want = i == early ? kUntouched : next == early ? next : next + 100;
      ASSERT_EQ(l.words[i], want) << "invocation " << i;
    }
  }
}

TEST(CpuKernelRunner, BarrierInAPlainKernelDoesNothing) {
  Launch l;
  l.words.assign(128, kUntouched);
  l.run("barrier_in_plain_kernel", {2, 1, 1});
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(l.words[i], i % 64) << "invocation " << i;
}

TEST(CoroutineStackPool, SecondDispatchOnAThreadCreatesNoStacks) {
  Launch l;
  l.words.resize(256);
  l.run("reverse_in_group", {1, 1, 1});  // one workgroup runs on this thread
  const uint64_t created = stacks_created_on_this_thread();
  EXPECT_GE(created, 256u);
  EXPECT_GE(free_stacks_on_this_thread(), 256u);
  l.run("reverse_in_group", {1, 1, 1});
  l.run("count_in_shared", {1, 1, 1});
  EXPECT_EQ(stacks_created_on_this_thread(), created);
}

using CpuKernelRunnerDeathTest = ::testing::Test;

TEST(CpuKernelRunnerDeathTest, OutOfBoundsAccessNamesIndexAndLength) {
  EXPECT_EXIT(
      {
        Launch l;
        l.words.resize(100);
        l.run("write_unchecked", {2, 1, 1});
      },
      ::testing::ExitedWithCode(1),
      "index out of bounds: buffer 'words' has length 100 but the index is 100 \\(kernel "
      "sorvane_tests::kernel_test::write_unchecked, global invocation id \\(100, 0, 0\\)\\)");
  EXPECT_EXIT(
      {
        Launch l;
        l.params.mode = 200;
        l.run("shared_out_of_range", {1, 1, 1});
      },
      ::testing::ExitedWithCode(1),
      "index out of bounds: shared array 'wg_mem' has length 256 but the index is 256");
}

TEST(CpuKernelRunnerDeathTest, EachRunnerTakesOnlyItsOwnKind) {
  EXPECT_EXIT(run(CpuKernelRunner{&test_kernel("reverse_in_group")}, {1, 1, 1}),
              ::testing::ExitedWithCode(1), "has workgroup barriers");
  EXPECT_EXIT(run(CoroutineKernelRunner{&test_kernel("write_ids")}, {1, 1, 1}),
              ::testing::ExitedWithCode(1), "has no workgroup barriers");
}

TEST(CpuKernelRunnerDeathTest, StackThatCannotBeMappedStops) {
  EXPECT_EXIT(
      {
        Launch l;
        l.words.resize(256);
        // A new thread has an empty pool; with the address space capped just above what the
        // process maps already, its first coroutine stack cannot be mapped.
        std::thread t([&] {
          std::ifstream statm("/proc/self/statm");
          unsigned long pages = 0;
          statm >> pages;
          const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
          const rlimit cap{now + 16 * 1024, now + 16 * 1024};
          setrlimit(RLIMIT_AS, &cap);
          l.run("reverse_in_group", {1, 1, 1});
        });
        t.join();
      },
      ::testing::ExitedWithCode(1), "^failed to allocate coroutine stack\n$");
}

#if defined(__SANITIZE_THREAD__)
// What the loop and the coroutines state to ThreadSanitizer orders hand-offs only: a plain
// store to one word from workgroups on different threads is still reported.
TEST(CpuKernelRunnerDeathTest, RacesBetweenWorkgroupsAreStillReported) {
  for (const char* entry : {"race_on_first_word", "race_on_first_word_at_barrier"}) {
    SCOPED_TRACE(entry);
    EXPECT_EXIT(
        {
          Launch l;
          l.words.resize(1);
          // Many dispatches, so that some workgroups surely run on another thread: on a
          // busy machine the pool's first threads may start only after dozens of them.
          for (int i = 0; i < 500; ++i) l.run(entry, {64, 1, 1});
          std::exit(0);
        },
        ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
  }
}
#endif

}  // namespace
}  // namespace sorvane::kl
