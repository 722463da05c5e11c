// The coloured sweeps' tasks: the host's table, the step's first sweep that notes what
// each task waits for, and the sweeps after it, held to a sweep colour by colour. Each
// "constraint" mixes its two bodies' values in an order-sensitive way, so a task that ran
// before one it needed (a wait the first sweep failed to note, or one the runs skipped)
// changes the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "dynamics/colour_task_table.h"
#include "dynamics/colour_tasks.h"

namespace tarvik {
namespace {

namespace ct = tarvik_rbd_shaders2d::colour_tasks;

// A small scene of constraints between bodies, coloured greedily in index order (no two
// constraints of a colour share a moving body; fixed bodies are shared freely), with the
// buckets and slots the bucket order would give.
struct Scene {
  uint32_t bodies = 0;
  std::vector<bool> fixed;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // per constraint
  uint32_t colours = 0;
  std::vector<uint32_t> ends, sorted;
  std::vector<uint32_t> slot_sides;  // two a slot

  void colour() {
    std::vector<uint32_t> colour_of(pairs.size());
    std::vector<std::vector<bool>> used(bodies);
    colours = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [a, b] = pairs[i];
      uint32_t c = 1;
      auto taken = [&](uint32_t body) { return !fixed[body] && c < used[body].size() && used[body][c]; };
      while (taken(a) || taken(b)) ++c;
      for (uint32_t body : {a, b}) {
        if (fixed[body]) continue;
        if (used[body].size() <= c) used[body].resize(c + 1);
        used[body][c] = true;
      }
      colour_of[i] = c;
      colours = std::max(colours, c);
    }
    ends.assign(colours + 1, 0);
    sorted.clear();
    slot_sides.clear();
    for (uint32_t c = 1; c <= colours; ++c) {
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (colour_of[i] != c) continue;
        sorted.push_back(static_cast<uint32_t>(i));
        const auto side = [&](uint32_t body) { return fixed[body] ? ct::NOT_LISTED : body; };
        slot_sides.push_back(side(pairs[i].first));
        slot_sides.push_back(side(pairs[i].second));
      }
      ends[c] = static_cast<uint32_t>(sorted.size());
    }
  }
};

uint32_t next(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// Bodies 0 .. n - 1, the last `fixed` of them fixed.
Scene random_scene(uint32_t n, uint32_t fixed, uint32_t constraints, uint32_t reach, uint32_t seed) {
  Scene s;
  s.bodies = n;
  s.fixed.assign(n, false);
  for (uint32_t f = 0; f < fixed; ++f) s.fixed[n - 1 - f] = true;
  for (uint32_t i = 0; i < constraints; ++i) {
    // Mostly near neighbours in index order, as the pair search finds them.
    const uint32_t a = next(seed) % n;
    uint32_t b = (a + 1 + next(seed) % reach) % n;
    if (b == a) b = (a + 1) % n;
    s.pairs.push_back({a, b});
  }
  s.colour();
  return s;
}

// A chain 0-1-2-...: every body in two colours, so the waits run the whole length.
Scene chain(uint32_t n) {
  Scene s;
  s.bodies = n;
  s.fixed.assign(n, false);
  for (uint32_t i = 0; i + 1 < n; ++i) s.pairs.push_back({i, i + 1});
  // Reversed halves, so that the runs (cut in index order) meet in the middle.
  std::reverse(s.pairs.begin() + (n - 1) / 2, s.pairs.end());
  s.colour();
  return s;
}

// Every ball on one fixed floor, and the balls in a row touching their neighbours.
Scene floor_row(uint32_t n) {
  Scene s;
  s.bodies = n + 1;
  s.fixed.assign(n + 1, false);
  s.fixed[n] = true;
  for (uint32_t i = 0; i < n; ++i) {
    s.pairs.push_back({i, n});
    if (i + 1 < n) s.pairs.push_back({i, i + 1});
  }
  s.colour();
  return s;
}

void apply(const Scene& s, uint32_t slot, std::vector<uint64_t>& value) {
  const uint32_t i = s.sorted[slot];
  const auto [a, b] = s.pairs[i];
  const uint64_t va = value[a], vb = value[b];
  if (!s.fixed[a]) value[a] = va * 6364136223846793005ull + vb + i;
  if (!s.fixed[b]) value[b] = vb * 1442695040888963407ull + va + 3 * i;
}

std::vector<uint64_t> swept_colour_by_colour(const Scene& s) {
  std::vector<uint64_t> value(s.bodies);
  std::iota(value.begin(), value.end(), 1);
  for (uint32_t slot = 0; slot < s.sorted.size(); ++slot) apply(s, slot, value);
  return value;
}

// The step's table: runs cut evenly in index order, as the shares of the bucket order are.
struct Table {
  std::vector<uint32_t> words;
  ColourTaskShape shape;

  explicit Table(ColourTaskShape room) : words(colour_task_table_words(room), 0), shape(room) {}
  Table(const Scene& s, uint32_t runs)
      : Table(ColourTaskShape{s.colours + 3, runs, static_cast<uint32_t>(s.sorted.size()), s.bodies}) {}

  // A new step of scene s: begins and slot sides.
  void write(const Scene& s) {
    const uint32_t runs = shape.runs;
    std::vector<uint32_t> begins;
    for (uint32_t c = 1; c <= s.colours; ++c) {
      const uint32_t lo = s.ends[c - 1], hi = s.ends[c];
      for (uint32_t j = 0; j < runs; ++j) {
        const auto cut = static_cast<uint32_t>(uint64_t{j} * s.pairs.size() / runs);
        begins.push_back(static_cast<uint32_t>(
            std::lower_bound(s.sorted.begin() + lo, s.sorted.begin() + hi, cut) - s.sorted.begin()));
      }
      begins.push_back(hi);
    }
    ASSERT_TRUE(write_colour_task_begins(words, shape, s.colours, begins));
    const std::span<uint32_t> sides = colour_task_sides(words);
    ASSERT_GE(sides.size(), s.slot_sides.size());
    std::copy(s.slot_sides.begin(), s.slot_sides.end(), sides.begin());
  }
};

// A sweep's workgroups, each a (run, colour) of the table's room.
using Workgroups = std::vector<std::pair<uint32_t, uint32_t>>;

void run_workgroup(const ct::Tasks& t, std::pair<uint32_t, uint32_t> w, bool noting,
                   const std::function<void(uint32_t, uint32_t, uint32_t)>& sweep) {
  auto call = [&sweep](uint32_t colour, uint32_t first, uint32_t last) { sweep(colour, first, last); };
  if (noting) {
    ct::run_task<true>(t, w.first, w.second, call);
  } else {
    ct::run_task<false>(t, w.first, w.second, call);
  }
}

// Runs one sweep's workgroups on one thread in `order`: the step's first sweep (noting,
// biased) or one after it. Returns the values it leaves.
std::vector<uint64_t> swept_as_tasks(const Scene& s, Table& table, const Workgroups& order, bool noting,
                                     bool unbiased) {
  ct::Tasks t;
  EXPECT_TRUE(ct::tasks_of(table.words.data(), table.words.size(), unbiased, t));
  std::vector<uint64_t> value(s.bodies);
  std::iota(value.begin(), value.end(), 1);
  auto sweep = [&](uint32_t colour, uint32_t first, uint32_t last) {
    for (uint32_t slot = first; slot < last; ++slot) {
      // Every slot is swept as part of its own colour.
      EXPECT_GE(slot, s.ends[colour - 1]);
      EXPECT_LT(slot, s.ends[colour]);
      apply(s, slot, value);
    }
  };
  for (const auto& w : order) run_workgroup(t, w, noting, sweep);
  return value;
}

struct Case {
  const char* what;
  Scene scene;
  uint32_t runs;
};

std::vector<Case> cases() {
  return {
      {"random, near neighbours", random_scene(200, 0, 500, 12, 7), 4},
      {"random, far neighbours", random_scene(120, 0, 400, 120, 11), 8},
      {"random, with fixed bodies", random_scene(150, 10, 450, 20, 5), 6},
      {"a chain", chain(97), 5},
      {"a row on a fixed floor", floor_row(64), 8},
      {"more runs than constraints in most colours", random_scene(40, 0, 60, 5, 3), 16},
      {"one run", random_scene(60, 2, 150, 8, 9), 1},
  };
}

// Orders a single thread may meet a sweep's workgroups in: as a pool thread per run would
// take them one after another, runs reversed, every run's last colour first, shuffled.
std::vector<Workgroups> orders(const Table& table, uint32_t seed) {
  const uint32_t runs = table.shape.runs, room = table.shape.colour_room;
  Workgroups by_run, runs_reversed, last_colours_first;
  for (uint32_t j = 0; j < runs; ++j)
    for (uint32_t c = 1; c <= room; ++c) {
      by_run.push_back({j, c});
      runs_reversed.push_back({runs - 1 - j, c});
    }
  for (uint32_t c = room; c >= 1; --c)
    for (uint32_t j = 0; j < runs; ++j) last_colours_first.push_back({j, c});
  Workgroups shuffled = by_run;
  for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[next(seed) % i]);
  return {by_run, runs_reversed, last_colours_first, shuffled};
}

// Whatever order the workgroups come in on one thread (one that waits for a task no thread
// has claimed runs it itself), the step's first sweep and the ones after it give the bits
// of a sweep colour by colour; the ones after it wait only for what the first noted.
TEST(ColourTasks, WorkgroupsInAnyOrderGiveTheColourByColourResult) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.scene.colours, 2u);
    const std::vector<uint64_t> want = swept_colour_by_colour(c.scene);
    Table table(c.scene, c.runs);
    for (const Workgroups& first : orders(table, 1)) {
      table.write(c.scene);
      EXPECT_EQ(swept_as_tasks(c.scene, table, first, true, false), want);
      // The unbiased and biased progress words in turn, as a substep's sweeps use them:
      // each sweep resets the other kind's words for the next.
      bool unbiased = true;
      for (const Workgroups& order : orders(table, 2)) {
        EXPECT_EQ(swept_as_tasks(c.scene, table, order, false, unbiased), want);
        unbiased = !unbiased;
      }
    }
  }
}

// On a thread per run, each taking its own run's workgroups and then, from a queue, those of
// run 0, whose thread never comes (as a pool thread that is late for a region).
TEST(ColourTasks, WorkgroupsOnThreadsGiveTheColourByColourResult) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::vector<uint64_t> want = swept_colour_by_colour(c.scene);
    Table table(c.scene, c.runs);
    const uint32_t room = table.shape.colour_room;
    for (int step = 0; step < 5; ++step) {
      table.write(c.scene);
      for (int sweep_number = 0; sweep_number < 6; ++sweep_number) {
        const bool noting = sweep_number == 0;
        ct::Tasks t;
        ASSERT_TRUE(ct::tasks_of(table.words.data(), table.words.size(), sweep_number % 2 == 1, t));
        std::vector<uint64_t> value(c.scene.bodies);
        std::iota(value.begin(), value.end(), 1);
        const std::function<void(uint32_t, uint32_t, uint32_t)> sweep = [&](uint32_t, uint32_t first,
                                                                             uint32_t last) {
          for (uint32_t slot = first; slot < last; ++slot) apply(c.scene, slot, value);
        };
        std::atomic<uint32_t> left{1};  // run 0's next colour
        auto take_left = [&] {
          for (uint32_t colour; (colour = left.fetch_add(1)) <= room;) run_workgroup(t, {0, colour}, noting, sweep);
        };
        std::vector<std::thread> threads;
        for (uint32_t run = c.runs; run-- > 1;)
          threads.emplace_back([&, run] {
            for (uint32_t colour = 1; colour <= room; ++colour) run_workgroup(t, {run, colour}, noting, sweep);
            take_left();
          });
        if (c.runs == 1) take_left();
        for (std::thread& th : threads) th.join();
        ASSERT_EQ(value, want) << "step " << step << ", sweep " << sweep_number;
      }
    }
  }
}

// In the step's first sweep the tasks of a run whose thread does not come (run 0 here, its
// workgroups run only once the other threads are done) are claimed by threads that wait
// for them, and the other waiting threads take pieces of them. Whoever sweeps a task's first
// piece holds it until another thread has swept a later one, so that each such task with
// two pieces is noted by two threads: what each found the task must wait for must still
// reach the sweeps after it.
TEST(ColourTasks, PiecesTakenByWaitingThreadsKeepTheResult) {
  for (Case& c : cases()) {
    if (c.runs < 3) continue;
    SCOPED_TRACE(c.what);
    const std::vector<uint64_t> want = swept_colour_by_colour(c.scene);
    Table table(c.scene, c.runs);
    const uint32_t room = table.shape.colour_room;
    table.write(c.scene);
    uint32_t shared = 0;  // run 0's tasks whose pieces two threads swept
    for (int sweep_number = 0; sweep_number < 3; ++sweep_number) {
      const bool noting = sweep_number == 0;
      ct::Tasks t;
      ASSERT_TRUE(ct::tasks_of(table.words.data(), table.words.size(), sweep_number % 2 == 1, t));
      std::vector<uint64_t> value(c.scene.bodies);
      std::iota(value.begin(), value.end(), 1);
      std::vector<std::atomic<bool>> later_piece(room + 1), held_until_shared(room + 1);
      const std::function<void(uint32_t, uint32_t, uint32_t)> sweep = [&](uint32_t colour, uint32_t first,
                                                                           uint32_t last) {
        const uint32_t* const task = ct::task_begin(t, colour, 0);
        if (noting && first < last && first >= task[0] && last <= task[1]) {
          if (first != task[0]) later_piece[colour] = true;
          if (first == task[0] && last < task[1]) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (!later_piece[colour] && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            held_until_shared[colour] = later_piece[colour].load();
          }
        }
        for (uint32_t slot = first; slot < last; ++slot) apply(c.scene, slot, value);
      };
      std::vector<std::thread> threads;
      for (uint32_t run = 1; run < c.runs; ++run)
        threads.emplace_back([&, run] {
          for (uint32_t colour = 1; colour <= room; ++colour) run_workgroup(t, {run, colour}, noting, sweep);
        });
      for (std::thread& th : threads) th.join();
      // What nobody waited for, as a pool thread that takes another run's workgroups last.
      for (uint32_t colour = 1; colour <= room; ++colour) run_workgroup(t, {0, colour}, noting, sweep);
      if (noting) shared = static_cast<uint32_t>(std::count(held_until_shared.begin(), held_until_shared.end(), true));
      ASSERT_EQ(value, want) << "sweep " << sweep_number;
    }
    // Every colour but the last (nobody waits for it) where run 0's task has two pieces
    // with slots: its last piece then begins past its first slot.
    ct::Tasks t;
    ASSERT_TRUE(ct::tasks_of(table.words.data(), table.words.size(), false, t));
    uint32_t two_pieces = 0;
    for (uint32_t colour = 1; colour < c.scene.colours; ++colour) {
      const uint32_t* const task = ct::task_begin(t, colour, 0);
      two_pieces += ct::piece_begin(task[0], task[1], ct::NOTING_PIECES - 1u) > task[0];
    }
    EXPECT_GE(shared, two_pieces);
  }
}

// The last tasks noted in earlier steps stay in the table, and a step's stamp wraps: the
// first sweep of each step must still find every task its sweeps must wait for.
TEST(ColourTasks, EarlierStepsAndTheStampsWrapLeaveTheResult) {
  const Scene a = random_scene(100, 4, 300, 10, 21), b = random_scene(100, 4, 300, 60, 22);
  const std::vector<uint64_t> want_a = swept_colour_by_colour(a), want_b = swept_colour_by_colour(b);
  Table table(ColourTaskShape{std::max(a.colours, b.colours), 6,
                              static_cast<uint32_t>(std::max(a.sorted.size(), b.sorted.size())), 100});
  table.words[ct::STAMP] = 0xfffd;  // the stamp wraps in the third step
  const Workgroups down = orders(table, 3)[1];
  for (int step = 0; step < 12; ++step) {
    const Scene& s = step % 3 == 0 ? b : a;
    table.write(s);
    swept_as_tasks(s, table, down, true, false);
    ASSERT_EQ(swept_as_tasks(s, table, down, false, true), step % 3 == 0 ? want_b : want_a) << "step " << step;
  }
}

// What does not fit is refused rather than swept wrongly.
TEST(ColourTasks, TablesThatDoNotFitAreRefused) {
  const Scene s = random_scene(50, 0, 100, 5, 1);
  Table table(s, 4);
  table.write(s);
  std::vector<uint32_t> begins(s.colours * 5, 0);
  for (uint32_t c = 0; c < s.colours; ++c) begins[c * 5 + 4] = s.ends[c + 1];
  EXPECT_TRUE(write_colour_task_begins(table.words, table.shape, s.colours, begins));
  std::vector<uint32_t> short_table(table.words.size() - 1);
  EXPECT_FALSE(write_colour_task_begins(short_table, table.shape, s.colours, begins));
  EXPECT_FALSE(write_colour_task_begins(table.words, table.shape, table.shape.colour_room + 1, begins));
  std::vector<uint32_t> falling = begins;
  falling[1] = 3;
  falling[2] = 2;
  EXPECT_FALSE(write_colour_task_begins(table.words, table.shape, s.colours, falling));
  std::vector<uint32_t> past = begins;
  past[4] = table.shape.slots + 1;
  EXPECT_FALSE(write_colour_task_begins(table.words, table.shape, s.colours, past));
}

}  // namespace
}  // namespace tarvik

