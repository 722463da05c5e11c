// Launches of one real kernel (the pair-counter reset: every invocation below the array's
// length writes 0) in the three dispatch forms, and the launches that must stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"

namespace tarvik {
namespace {

constexpr KernelId kReset = KernelId::gpu_lbvh_reset_collision_pairs;  // 64 wide

std::vector<uint32_t> run(DispatchSize size, uint32_t n, const DeviceArray* args = nullptr) {
  const Backend cpu = cpu_backend();
  const std::vector<uint32_t> sevens(n, 7u);
  DeviceArray a = array_of<uint32_t>(cpu, sevens, kUsageStorage);
  if (args != nullptr) size.indirect = args;
  Encoder e = open_encoder(cpu, nullptr);
  Pass pass(e, "[RBD] test");
  EXPECT_TRUE(launch_kernel(pass, Kernel{}, kReset, size, {&a}).ok());
  auto s = host_span<uint32_t>(a);
  return {s.begin(), s.end()};
}

TEST(KernelLaunch, DispatchFormsDecideHowManyInvocationsRun) {
  EXPECT_EQ(run(threads(0), 3), (std::vector<uint32_t>{7, 7, 7}));  // zero threads: nothing
  EXPECT_EQ(run(threads(1), 3), (std::vector<uint32_t>{0, 0, 0}));  // one whole workgroup
  const std::vector<uint32_t> r = run(threads(65), 130);            // two workgroups: 128
  EXPECT_EQ(r[127], 0u);
  EXPECT_EQ(r[128], 7u);
  EXPECT_EQ(run(workgroups(3), 200)[191], 0u);

  const Backend cpu = cpu_backend();
  const uint32_t none[3] = {0, 1, 1}, two[3] = {2, 1, 1};
  DeviceArray zero_args = array_from(cpu, none, 12, 1, kUsageIndirect);
  DeviceArray two_args = array_from(cpu, two, 12, 1, kUsageIndirect);
  EXPECT_EQ(run(indirect(zero_args), 2), (std::vector<uint32_t>{7, 7}));
  const std::vector<uint32_t> ind = run(indirect(two_args), 130);
  EXPECT_EQ(ind[127], 0u);
  EXPECT_EQ(ind[128], 7u);
}

// A range-trimmed indirect launch runs the workgroups its slot range needs, never more than
// the indirect record, and none for an empty range.
TEST(KernelLaunch, IndirectOverARangeRunsOnlyTheWorkgroupsTheRangeNeeds) {
  const Backend cpu = cpu_backend();
  const uint32_t two[3] = {2, 1, 1};
  DeviceArray args = array_from(cpu, two, 12, 1, kUsageIndirect);
  const std::vector<uint32_t> ends = {10, 10, 75, 500, 520};
  DeviceArray bounds = array_of<uint32_t>(cpu, ends, kUsageStorage);
  struct Case {
    uint32_t first, last;
    uint32_t zeroed;  // leading entries the launch overwrote
  } cases[] = {
      {0, 1, 0},    // empty range: no workgroup
      {3, 4, 64},   // 20 slots: one workgroup
      {1, 2, 128},  // 65 slots: two workgroups
      {2, 3, 128},  // 425 slots: capped by the record's two workgroups
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::vector<uint32_t> r = run(indirect_over(args, bounds, c.first, c.last), 200);
    for (uint32_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], i < c.zeroed ? 0u : 7u) << i;
  }
  EXPECT_DEATH((void)run(indirect_over(args, bounds, 1, 5), 8),
               "dispatch range lies outside its bounds array");
}

TEST(KernelLaunch, PassesCarryTheirLabelsAndLaunchesAreRecorded) {
  TimestampRecorder t;
  Encoder e = open_encoder(cpu_backend(), &t);
  DeviceArray a = array_zeroed_of<uint32_t>(cpu_backend(), 4, kUsageStorage);
  {
    Pass p(e, "[RBD] first");
    ASSERT_TRUE(launch_kernel(p, Kernel{}, kReset, threads(4), {&a}).ok());
  }
  { Pass p(e, "[RBD] second"); }
  ASSERT_EQ(t.passes.size(), 2u);
  EXPECT_EQ(t.passes[0].label, "[RBD] first");
  EXPECT_EQ(t.passes[1].label, "[RBD] second");
  EXPECT_EQ(t.launches, (std::vector<KernelId>{kReset}));
}

// Kept launches run only when asked, in order, with sizes read when each one opens (here
// the host rewrites the indirect record after the launch was kept), host work kept between
// them sees the launch before it and is seen by the one after; kept work is dropped when
// never run; and the recorder gets each kept launch once it has run, and the host work
// apart from the launches, with its pass.
TEST(KernelLaunch, KeptLaunchesRunWhenAskedWithSizesReadThen) {
  const Backend cpu = cpu_backend();
  const std::vector<uint32_t> sevens(130, 7u);
  const uint32_t none[3] = {0, 1, 1}, two[3] = {2, 1, 1};
  TimestampRecorder t;
  Encoder e = open_encoder(cpu, &t);
  auto words = [](const DeviceArray& a) {
    auto s = host_span<const uint32_t>(a);
    return std::vector<uint32_t>(s.begin(), s.end());
  };
  {
    DeviceArray a = array_of<uint32_t>(cpu, sevens, kUsageStorage);
    DeviceArray args = array_from(cpu, none, 12, 1, kUsageIndirect);
    // Host work between two launches: it counts the zeros it finds in the first 64 words
    // (the indirect launch's) and writes 5 over them; the launch after it zeroes them again.
    struct Marks {
      DeviceArray* a;
      std::atomic<uint32_t> zeros{0};
    } marks{&a};
    auto open = [](void*) { return 4u; };
    auto unit = [](void* c, uint32_t u) {
      Marks& m = *static_cast<Marks*>(c);
      auto s = host_span<uint32_t>(*m.a);
      for (uint32_t i = u * 16; i < u * 16 + 16; ++i)
        if (s[i] == 0) {
          s[i] = 5;
          ++m.zeros;
        }
    };
    KeptLaunches kept(e, true);
    Pass pass(e, "[RBD] kept");
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, indirect(args), {&a}).ok());
    run_host_work(pass, HostWork{open, unit, &marks});
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(64), {&a}).ok());
    EXPECT_EQ(words(a), sevens);  // kept, not run
    array_write(cpu, args, 0, two, 1);
    kept.run();
    const std::vector<uint32_t> r = words(a);
    EXPECT_EQ(marks.zeros.load(), 64u);  // the host work came after the indirect launch...
    EXPECT_EQ(r[0], 0u);                 // ...and before the last launch
    EXPECT_EQ(r[127], 0u);  // the indirect launch ran the two workgroups written last
    EXPECT_EQ(r[128], 7u);
    ASSERT_EQ(t.launch_ms.size(), 2u);
    ASSERT_EQ(t.host_work.size(), 1u);
    EXPECT_EQ(t.passes[t.host_work[0].pass].label, "[RBD] kept");
    // Launches after the run run at once.
    DeviceArray b = array_of<uint32_t>(cpu, sevens, kUsageStorage);
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(1), {&b}).ok());
    EXPECT_EQ(words(b)[0], 0u);
  }
  {
    DeviceArray a = array_of<uint32_t>(cpu, sevens, kUsageStorage);
    {
      KeptLaunches kept(e, true);
      Pass pass(e, "[RBD] dropped");
      ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(130), {&a}).ok());
    }
    EXPECT_EQ(words(a), sevens);
    KeptLaunches off(e, false);
    Pass pass(e, "[RBD] not kept");
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(130), {&a}).ok());
    EXPECT_EQ(words(a), std::vector<uint32_t>(130, 0u));
  }
  EXPECT_EQ(t.launches, (std::vector<KernelId>(5, kReset)));
}

// A launch on a host word runs only if the word is set when the launch starts: kept or
// run at once, the word is written by host work before it (the opposite of what it held
// when the launch was made), and a launch left out is neither run nor recorded.
TEST(KernelLaunch, LaunchesOnAHostWordRunOnlyIfItIsSetWhenTheyStart) {
  const Backend cpu = cpu_backend();
  const std::vector<uint32_t> sevens(4, 7u);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "at once");
    TimestampRecorder t;
    Encoder e = open_encoder(cpu, &t);
    DeviceArray ran = array_of<uint32_t>(cpu, sevens, kUsageStorage);
    DeviceArray left = array_of<uint32_t>(cpu, sevens, kUsageStorage);
    struct Words {
      uint32_t run = 0, leave = 1;
    } words;
    auto flip = [](void* c) {
      Words& w = *static_cast<Words*>(c);
      w.run = 1;
      w.leave = 0;
      return 0u;
    };
    auto no_unit = [](void*, uint32_t) {};
    KeptLaunches kept(e, keep);
    {
      Pass pass(e, "[RBD] gated");
      run_host_work(pass, HostWork{flip, no_unit, &words});
      ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, only_if(threads(4), &words.leave), {&left}).ok());
      ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, only_if(threads(4), &words.run), {&ran}).ok());
    }
    kept.run();
    EXPECT_EQ(host_span<const uint32_t>(ran)[3], 0u);
    EXPECT_EQ(host_span<const uint32_t>(left)[3], 7u);
    EXPECT_EQ(t.launches, (std::vector<KernelId>{kReset}));
    EXPECT_EQ(t.launch_ms.size(), 1u);
    // The host work is noted with its pass, apart from the launches, whichever way it ran.
    ASSERT_EQ(t.host_work.size(), 1u);
    EXPECT_EQ(t.passes[t.host_work[0].pass].label, "[RBD] gated");
  }
}

// A kept launch leaves as they are only the variables the launch of the same kernel right
// before it bound to the same arrays: one after a launch left out binds its own arrays even
// where the left-out one named the same (the variable still holds an array bound before
// the run), and one after a launch on other arrays binds its own.
TEST(KernelLaunch, KeptLaunchesOfOneKernelBindWhatTheLaunchBeforeDidNot) {
  const Backend cpu = cpu_backend();
  const std::vector<uint32_t> sevens(4, 7u);
  Encoder e = open_encoder(cpu, nullptr);
  DeviceArray earlier = array_of<uint32_t>(cpu, sevens, kUsageStorage);
  DeviceArray a = array_of<uint32_t>(cpu, sevens, kUsageStorage);
  DeviceArray b = array_of<uint32_t>(cpu, sevens, kUsageStorage);
  const uint32_t off = 0;
  {
    Pass pass(e, "[RBD] before the run");
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(4), {&earlier}).ok());
  }
  KeptLaunches kept(e, true);
  {
    Pass pass(e, "[RBD] kept");
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, only_if(threads(4), &off), {&a}).ok());
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(4), {&a}).ok());
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(4), {&a}).ok());
    ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(4), {&b}).ok());
  }
  array_write(cpu, earlier, 0, sevens.data(), sevens.size());
  kept.run();
  EXPECT_EQ(host_span<const uint32_t>(a)[3], 0u);
  EXPECT_EQ(host_span<const uint32_t>(b)[3], 0u);
  EXPECT_EQ(host_span<const uint32_t>(earlier)[3], 7u);
}

// A kept launch that may run beside the one kept before it (it touches none of that one's
// memory) shares its phase: it runs on its own arrays, with fewer or more workgroups than
// that one, and its own phase is empty (with a recorder its time is exactly 0). It keeps a
// phase of its own after a launch that ran beside another, after a launch of the same
// kernel (both would bind the same variables), after a launch on a host word and after
// host work. Running while kept (the launch before perhaps opened before it was kept),
// every launch still runs once.
TEST(KernelLaunch, KeptLaunchesBesideThePreviousShareItsPhase) {
  const Backend cpu = cpu_backend();
  constexpr KernelId kOther = KernelId::gpu_reset_narrow_phase;  // the same work, other variables
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "running while kept");
    TimestampRecorder t;
    Encoder e = open_encoder(cpu, recorded ? &t : nullptr);
    std::vector<DeviceArray> a;
    for (int i = 0; i < 9; ++i) a.push_back(array_of<uint32_t>(cpu, std::vector<uint32_t>(300, 7u), kUsageStorage));
    const uint32_t on = 1;
    auto none = [](void*) { return 0u; };
    auto no_unit = [](void*, uint32_t) {};
    struct Launch {
      KernelId id;
      uint32_t threads;
      bool beside;
      bool beside_ran;  // expected, with a recorder
    };
    const Launch launches[] = {
        {kReset, 130, false, false}, {kOther, 70, true, true},     // fewer workgroups
        {kOther, 64, false, false},  {kReset, 200, true, true},    // more
        {kReset, 10, true, false},                                 // after one that ran beside
        {kReset, 20, true, false},                                 // same kernel
        {kOther, 30, false, false},  {kReset, 40, true, false},    // the first on a host word
        {kOther, 50, true, false}};                                // after host work
    {
      KeptLaunches kept(e, true);
      if (!recorded) kept.run_while_keeping();
      Pass pass(e, "[RBD] beside");
      for (std::size_t i = 0; i < std::size(launches); ++i) {
        const Launch& l = launches[i];
        if (i == 8) run_host_work(pass, HostWork{none, no_unit, nullptr});
        DispatchSize size = threads(l.threads);
        if (i == 6) size = only_if(size, &on);
        if (l.beside) size = beside_previous(size);
        ASSERT_TRUE(launch_kernel(pass, Kernel{}, l.id, size, {&a[i]}).ok());
      }
      kept.run();
    }
    for (std::size_t i = 0; i < std::size(launches); ++i) {
      SCOPED_TRACE(i);
      const uint32_t zeroed = (launches[i].threads + 63) / 64 * 64;
      const auto w = host_span<const uint32_t>(a[i]);
      EXPECT_EQ(w[zeroed - 1], 0u);
      EXPECT_EQ(w[zeroed], 7u);
      if (recorded) {
        EXPECT_EQ(t.launch_ms.at(i) == 0.0, launches[i].beside_ran);
      }
    }
  }
}

// Kept launches that start running while more are kept: with pool threads to spare the
// first ones run before `run` is called (host work kept first raises a flag the test waits
// for), each still sees what the one before it did and is seen by the one after, and
// closing without `run` runs what was kept rather than dropping it. With a recorder the
// launches wait for `run` as before, so each gets its time.
TEST(KernelLaunch, KeptLaunchesRunningWhileKeptRunInOrder) {
  const Backend cpu = cpu_backend();
  const std::vector<uint32_t> sevens(130, 7u);
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    TimestampRecorder t;
    Encoder e = open_encoder(cpu, recorded ? &t : nullptr);
    DeviceArray a = array_of<uint32_t>(cpu, sevens, kUsageStorage);
    DeviceArray b = array_of<uint32_t>(cpu, sevens, kUsageStorage);
    struct Marks {
      DeviceArray* a;
      std::atomic<bool> started{false};
      std::atomic<uint32_t> zeros{0};
    } marks{&a};
    auto start = [](void* c) {
      static_cast<Marks*>(c)->started.store(true);
      return 0u;
    };
    auto open = [](void*) { return 9u; };
    auto unit = [](void* c, uint32_t u) {
      Marks& m = *static_cast<Marks*>(c);
      auto s = host_span<uint32_t>(*m.a);
      for (uint32_t i = u * 16; i < std::min(130u, u * 16 + 16); ++i)
        if (s[i] == 0) {
          s[i] = 5;
          ++m.zeros;
        }
    };
    auto none = [](void*, uint32_t) {};
    const bool early = !recorded && pool_regions_pay(cpu);
    {
      KeptLaunches kept(e, true);
      kept.run_while_keeping();
      Pass pass(e, "[RBD] kept");
      run_host_work(pass, HostWork{start, none, &marks});
      ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(130), {&a}).ok());
      if (early) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!marks.started.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        EXPECT_TRUE(marks.started.load());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(marks.started.load());
      }
      run_host_work(pass, HostWork{open, unit, &marks});
      ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(64), {&a}).ok());
      kept.run();
      EXPECT_EQ(marks.zeros.load(), 130u);  // after the first launch...
      const auto r = host_span<const uint32_t>(a);
      EXPECT_EQ(r[63], 0u);  // ...and before the last
      EXPECT_EQ(r[64], 5u);
      EXPECT_EQ(r[129], 5u);
    }
    {
      KeptLaunches kept(e, true);
      kept.run_while_keeping();
      Pass pass(e, "[RBD] closed");
      ASSERT_TRUE(launch_kernel(pass, Kernel{}, kReset, threads(130), {&b}).ok());
    }
    EXPECT_EQ(host_span<const uint32_t>(b)[129], early ? 0u : 7u);
    EXPECT_EQ(t.launch_ms.size(), recorded ? 3u : 0u);
  }
}

TEST(KernelLaunchDeathTest, BackEndMismatchesStop) {
  DeviceArray gpu_array;
  gpu_array.backend = BackendKind::gpu;
  gpu_array.shape[0] = 4;
  {
    Encoder e = open_encoder(cpu_backend(), nullptr);
    Pass p(e, "[RBD] test");
    EXPECT_DEATH((void)launch_kernel(p, Kernel{}, kReset, threads(1), {&gpu_array}),
                 "cannot unwrap a buffer on backends other than CPU");
    DeviceArray a = array_zeroed_of<uint32_t>(cpu_backend(), 4, kUsageStorage);
    EXPECT_DEATH((void)launch_kernel(p, Kernel{}, kReset, indirect(gpu_array), {&a}),
                 "cannot unwrap a buffer on backends other than CPU");
  }
  {
    const GpuDevice device;
    Encoder e = open_encoder(Backend{BackendKind::gpu, nullptr, &device}, nullptr);
    Pass p(e, "[RBD] test");
    EXPECT_DEATH((void)launch_kernel(p, Kernel{}, kReset, threads(1), {&gpu_array}),
                 "Mismatched pass/function backend types");
  }
}

}  // namespace
}  // namespace tarvik
