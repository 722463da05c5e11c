#include "pool/worker_pool.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sorvane::pool {
namespace {

using Piece = std::pair<std::size_t, std::size_t>;

// Counts how often every item ran and notes the chunks handed out.
struct Tally {
  std::vector<std::atomic<int>> runs;
  std::mutex m;
  std::vector<Piece> chunks;
  explicit Tally(std::size_t n) : runs(n) {}

  static void body(void* c, std::size_t b, std::size_t e) {
    auto& t = *static_cast<Tally*>(c);
    for (std::size_t i = b; i < e; ++i) t.runs[i].fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(t.m);
    t.chunks.emplace_back(b, e);
  }
  // The first item that did not run exactly once, or runs.size().
  std::size_t first_wrong() const {
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (runs[i].load() != 1) return i;
    return runs.size();
  }
};

// The pieces that halving [lo, hi) recursively gives, a piece of at most `grain` items not
// split further.
void halves(std::size_t lo, std::size_t hi, std::size_t grain, std::vector<Piece>& out) {
  if (hi - lo <= grain) {
    out.emplace_back(lo, hi);
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  halves(lo, mid, grain, out);
  halves(mid, hi, grain, out);
}

TEST(WorkerPool, EveryItemRunsExactlyOnceInTheRangesHalvingGives) {
  struct Case {
    std::size_t n, grain;
  };
  // Empty and single-chunk passes, halves that stop at different depths, fewer chunks than
  // threads, many small chunks, and more chunks than a run's word can count (the pieces
  // then grow past the grain).
  const Case cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 4}, {10, 3}, {3, 1}, {10'000, 256},
                        {100'003, 32}, {50'000, 1}, {(std::size_t{1} << 20) + 17, 1}};
  for (const Case& c : cases) {
    for (int pass = 0; pass < 3; ++pass) {
      Tally t(c.n);
      run_pass(c.n, c.grain, &t, Tally::body);
      EXPECT_EQ(t.first_wrong(), c.n) << "n " << c.n << " grain " << c.grain << " pass " << pass;
      if (c.n != 0 && c.n < (std::size_t{1} << 20)) {
        std::vector<Piece> expected;
        halves(0, c.n, c.grain, expected);
        std::sort(t.chunks.begin(), t.chunks.end());
        EXPECT_EQ(t.chunks, expected) << "n " << c.n << " grain " << c.grain;
      }
    }
  }
}

struct Outer {
  std::deque<Tally> inner;
  std::atomic<int> foreign_threads{0};
  bool through_tbb = false;
};
std::atomic<Outer*> the_outer{nullptr};

TEST(WorkerPool, APassStartedInsideAChunkRunsWhollyOnThatChunksThread) {
  constexpr std::size_t OUTER = 64, INNER = 5'000, SLICES = 50;
  for (const bool through_tbb : {false, true}) {
    Outer o;
    o.through_tbb = through_tbb;
    for (std::size_t i = 0; i < OUTER; ++i) o.inner.emplace_back(INNER);
    // Published once filled: oneTBB's workers see the record only through this atomic.
    the_outer.store(&o, std::memory_order_release);
    run_pass(OUTER, 1, &o, [](void* c, std::size_t b, std::size_t e) {
      auto& o = *static_cast<Outer*>(c);
      for (std::size_t i = b; i < e; ++i) {
        struct Inner {
          Tally* t;
          std::thread::id owner;
          std::atomic<int>* foreign;
        } in{&o.inner[i], std::this_thread::get_id(), &o.foreign_threads};
        auto body = [](void* c, std::size_t b, std::size_t e) {
          auto& in = *static_cast<Inner*>(c);
          if (std::this_thread::get_id() != in.owner) in.foreign->fetch_add(1);
          Tally::body(in.t, b, e);
        };
        if (o.through_tbb) {
          // A chunk that waits on oneTBB work of its own may meet the pool's tasks there,
          // and the passes that work starts come from threads outside the pool's slot.
          // oneTBB hands its body to workers where ThreadSanitizer cannot see it, so the
          // body captures nothing and finds its slice by its index and an atomic.
          tbb::parallel_for(i * SLICES, (i + 1) * SLICES, [](std::size_t k) {
            Outer& o = *the_outer.load(std::memory_order_acquire);
            run_pass(INNER / SLICES, 8, &o.inner[k / SLICES].runs[(k % SLICES) * (INNER / SLICES)],
                     [](void* c, std::size_t b, std::size_t e) {
                       auto* runs = static_cast<std::atomic<int>*>(c);
                       for (std::size_t j = b; j < e; ++j) runs[j].fetch_add(1);
                     });
          });
        } else {
          run_pass(INNER, 16, &in, body);
        }
      }
    });
    for (std::size_t i = 0; i < OUTER; ++i)
      ASSERT_EQ(o.inner[i].first_wrong(), INNER)
          << "outer item " << i << (through_tbb ? " (inside oneTBB's loop)" : "");
    EXPECT_EQ(o.foreign_threads.load(), 0);
  }
}

TEST(WorkerPool, PassesBackToBackFromTwoThreadsEachRunEveryItemOnce) {
  std::atomic<int> wrong{0};
  auto passes = [&](std::size_t n) {
    for (int k = 0; k < 300; ++k) {
      Tally t(n);
      run_pass(n, 64, &t, Tally::body);
      if (t.first_wrong() != n) wrong.fetch_add(1);
    }
  };
  std::thread a(passes, 4'096), b(passes, 7'000);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A region whose chunks on other threads stay inside their body until released, as a thread
// the system took off its core stays there until it gets one back.
struct HeldChunks {
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  std::atomic<int> ran{0};
  static void body(void* c, std::size_t b, std::size_t e) {
    auto& h = *static_cast<HeldChunks*>(c);
    if (std::this_thread::get_id() != h.caller) {
      h.held.fetch_add(1);
      while (!h.release.load()) std::this_thread::yield();
      h.held.fetch_sub(1);
    } else {
      // The caller's own part lasts long enough for woken threads to take theirs.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (h.held.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    h.ran.fetch_add(static_cast<int>(e - b));
  }
};

TEST(WorkerPool, ARegionEndsWithoutWaitingForChunksStillHeldAndLaterPassesStayWhole) {
  if (concurrency() < 2) GTEST_SKIP() << "one thread";
  const auto n = static_cast<std::size_t>(concurrency());
  HeldChunks h;
  // A watchdog lets the held chunks go once the passes below are half done, or after ten
  // seconds, so that a region that waited for them would still end.
  std::atomic<bool> halfway{false};
  std::atomic<bool> released_by_watchdog{false};
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!halfway.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!halfway.load()) released_by_watchdog.store(true);
    h.release.store(true);
  });
  // Regions until one finds another thread to hold (each ends as soon as the caller's own
  // chunk is done and every other is taken: run by the caller, or held by another thread).
  int regions = 0;
  bool started = true;
  while (regions < 200 && h.held.load() == 0 && started) {
    started = run_region(n, &h, HeldChunks::body);
    ++regions;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const bool held = h.held.load() > 0;
  // Passes after it, while the held chunks stay and then end, each run every item once
  // and return only then.
  int wrong = 0;
  for (int k = 0; k < 200; ++k) {
    if (k == 100) halfway.store(true);
    Tally t(3'000);
    run_pass(3'000, 16, &t, Tally::body);
    if (t.first_wrong() != 3'000) ++wrong;
  }
  halfway.store(true);
  watchdog.join();
  while (h.ran.load() != regions * static_cast<int>(n)) std::this_thread::yield();
  EXPECT_TRUE(started);
  EXPECT_FALSE(released_by_watchdog.load());
  EXPECT_EQ(wrong, 0);
  if (!held) GTEST_SKIP() << "no other thread took a chunk of a region";
}

TEST(WorkerPool, ARegionsFirstItemIsItsCallersEvenWhenOtherThreadsComeFirst) {
  if (concurrency() < 2) GTEST_SKIP() << "one thread";
  struct Items {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> first_elsewhere{0};
    std::atomic<int> ran{0};
    std::atomic<bool> first_done{false};
  };
  const auto n = static_cast<std::size_t>(concurrency());
  static Items items;  // other threads may still be in their chunks as a region ends
  for (int k = 0; k < 20; ++k) {
    items.ran.store(0);
    items.first_done.store(false);
    ASSERT_TRUE(begin_region(n, &items, [](void* c, std::size_t b, std::size_t e) {
      auto& it = *static_cast<Items*>(c);
      for (std::size_t i = b; i < e; ++i) {
        if (i == 0) {
          if (std::this_thread::get_id() != it.caller) it.first_elsewhere.fetch_add(1);
          it.first_done.store(true);
        }
        it.ran.fetch_add(1);
      }
    }));
    // The other threads start on the region while this one is busy elsewhere.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    finish_pass();
    EXPECT_TRUE(items.first_done.load());
    while (items.ran.load() != static_cast<int>(n)) std::this_thread::yield();
  }
  EXPECT_EQ(items.first_elsewhere.load(), 0);
}

// The threads that ran a pass's chunks; each chunk lingers a little so that every thread
// awake has time to take one.
std::size_t threads_in_a_pass() {
  struct Seen {
    std::mutex m;
    std::set<std::thread::id> ids;
  } seen;
  run_pass(256, 1, &seen, [](void* c, std::size_t, std::size_t) {
    auto& s = *static_cast<Seen*>(c);
    {
      const std::lock_guard<std::mutex> lock(s.m);
      s.ids.insert(std::this_thread::get_id());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  return seen.ids.size();
}

TEST(WorkerPool, AGlobalLimitBoundsTheThreadsEvenWithMoreParticipantsAwake) {
  const int all = concurrency();
  for (const int limit : {1, 2, 3}) {
    if (limit > all) continue;
    threads_in_a_pass();  // every participant the machine allows is awake now
    const tbb::global_control cap(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(limit));
    EXPECT_EQ(concurrency(), limit);
    for (int k = 0; k < 5; ++k) EXPECT_LE(threads_in_a_pass(), static_cast<std::size_t>(limit));
  }
}

TEST(WorkerPool, ParticipantsThatLeftAfterAnIdleSpellAreStartedAgain) {
  if (concurrency() < 2) GTEST_SKIP() << "one thread";
  // Between these passes every participant has left; some later pass must find help again.
  std::size_t most = 0;
  for (int k = 0; k < 50 && most < 2; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    most = std::max(most, threads_in_a_pass());
  }
  EXPECT_GE(most, 2u);
}

// Held participants are counted awake far past the idle spell, on a quiet machine or one
// whose cores other processes keep busy (a held participant spins and yields, and may get
// little of a core, but never leaves); once every hold is released they all leave.
TEST(WorkerPool, HeldParticipantsWaitThroughALongGapAndLeaveOnceEveryHoldIsReleased) {
  if (concurrency() < 2) GTEST_SKIP() << "one thread";
  using std::chrono::milliseconds;
  hold_threads();
  hold_threads();
  threads_in_a_pass();  // enqueues the participants the machine allows
  release_threads();
  // One hold is left: far past the idle spell (and past oneTBB's own spinning once a task of
  // its returns), the participants are still there, looking for a pass.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_GE(participants_awake(), 1u);
  release_threads();
  // Every hold released: they leave after the idle spell, as soon as they get a core.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (participants_awake() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(participants_awake(), 0u);
}

// Side work runs once, beside the caller's passes: on a participant when one takes it (its
// own passes then wholly on that thread, even while the other threads are idle, and the
// caller's passes each still whole), or on the caller at the end. While it is open, and inside a chunk, no other side work is posted.
TEST(WorkerPool, SideWorkRunsOnceBesideTheCallersPassesWithItsOwnPassesOnItsThread) {
  if (concurrency() < 2) GTEST_SKIP() << "one thread";
  struct Side {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<std::thread::id> ran_on{};
    std::atomic<int> runs{0};
    std::atomic<int> foreign_chunks{0};
    std::atomic<bool> inner_whole{false};
    std::atomic<bool> inner_done{false};
    std::atomic<bool> callers_passes_done{false};
    std::atomic<bool> saw_passes_end{false};
  };
  struct Inner {
    Tally t{5'000};
    std::thread::id owner;
    std::atomic<int>* foreign;
  };
  auto side_body = [](void* c) {
    auto& s = *static_cast<Side*>(c);
    s.ran_on.store(std::this_thread::get_id());
    s.runs.fetch_add(1);
    Inner in;
    in.owner = std::this_thread::get_id();
    in.foreign = &s.foreign_chunks;
    run_pass(5'000, 16, &in, [](void* c, std::size_t b, std::size_t e) {
      auto& in = *static_cast<Inner*>(c);
      if (std::this_thread::get_id() != in.owner) in.foreign->fetch_add(1);
      Tally::body(&in.t, b, e);
    });
    s.inner_whole.store(in.t.first_wrong() == 5'000);
    s.inner_done.store(true);
    // On another thread it lasts until the caller's passes are over (or ten seconds).
    if (std::this_thread::get_id() != s.caller) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!s.callers_passes_done.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      s.saw_passes_end.store(s.callers_passes_done.load());
    }
  };
  hold_threads();
  threads_in_a_pass();
  int elsewhere = 0;
  for (int k = 0; k < 20; ++k) {
    Side s;
    ASSERT_TRUE(begin_side_work(&s, side_body));
    EXPECT_FALSE(begin_side_work(&s, side_body)) << "a second side work while one is open";
    bool refused_in_chunk = true;
    run_pass(64, 1, &refused_in_chunk, [](void* c, std::size_t, std::size_t) {
      if (begin_side_work(nullptr, [](void*) {})) *static_cast<bool*>(c) = false;
    });
    EXPECT_TRUE(refused_in_chunk) << "side work posted inside a chunk";
    // Every other thread idle while the side work runs its pass, at first: still on its
    // thread alone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (!s.inner_done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    int wrong = 0;
    for (int p = 0; p < 50; ++p) {
      Tally t(3'000);
      run_pass(3'000, 16, &t, Tally::body);
      if (t.first_wrong() != 3'000) ++wrong;
    }
    s.callers_passes_done.store(true);
    finish_side_work();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(s.runs.load(), 1);
    EXPECT_TRUE(s.inner_whole.load());
    EXPECT_EQ(s.foreign_chunks.load(), 0) << "the side work's pass left its thread";
    if (s.ran_on.load() != s.caller) {
      ++elsewhere;
      EXPECT_TRUE(s.saw_passes_end.load());
    }
  }
  release_threads();
  // Posted again once the last one finished.
  Side last;
  ASSERT_TRUE(begin_side_work(&last, side_body));
  last.callers_passes_done.store(true);
  finish_side_work();
  EXPECT_EQ(last.runs.load(), 1);
  if (elsewhere == 0) GTEST_SKIP() << "no participant took the side work";
}

TEST(WorkerPool, SideWorkIsRefusedOnOneThread) {
  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_FALSE(begin_side_work(nullptr, [](void*) {}));
}

}  // namespace
}  // namespace sorvane::pool
