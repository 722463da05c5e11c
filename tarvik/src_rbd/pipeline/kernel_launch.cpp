// Kernel launches on both back ends; see kernel_launch.h.
#include "pipeline/kernel_launch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/stop.h"
#include "compute/cpu_kernel_runner.h"
#include "compute/kernel_registry.h"
#include "kernels/kernel_args.h"

namespace tarvik {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since_epoch(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Native kernels are registered under "<module path>::<entry>"; looked up on first use
// (never during static initialisation, when registration may not have happened yet).
const sorvane::kl::KernelInfo& native_kernel(KernelId id) {
  static std::array<const sorvane::kl::KernelInfo*, kKernelCount> cache{};
  const auto i = static_cast<std::size_t>(id);
  if (cache[i] == nullptr) {
    const KernelPipeline& k = kernel_pipeline(id);
    std::string name = std::string(k.module_path) + "::" + std::string(k.entry);
    const sorvane::kl::KernelInfo* info = sorvane::kl::find_kernel(name);
    if (info == nullptr) info = sorvane::kl::find_kernel(kernel_entry_point(k.module_path, k.entry));
    if (info == nullptr) sorvane::stop("kernel not linked: " + name);
    cache[i] = info;
  }
  return *cache[i];
}

std::array<uint32_t, 3> cpu_workgroups(const DispatchSize& size, glm::uvec3 local) {
  switch (size.form) {
    case DispatchSize::Form::Workgroups:
      return {size.x, size.y, size.z};
    case DispatchSize::Form::Threads: {
      const glm::uvec3 w = sorvane::kl::workgroups_for_threads(local, glm::uvec3(size.x, size.y, size.z));
      return {w.x, w.y, w.z};
    }
    case DispatchSize::Form::Indirect: {
      // Read now: every earlier launch of the step has already finished on this back end.
      const std::byte* b = host_bytes(*size.indirect);
      if (byte_size(*size.indirect) < 12) sorvane::stop("indirect dispatch buffer holds no record");
      std::array<uint32_t, 3> c;
      std::memcpy(c.data(), b, 12);
      if (size.range != nullptr) {
        const std::size_t words = byte_size(*size.range) / 4;
        if (size.range_first >= words || size.range_last >= words)
          sorvane::stop("dispatch range lies outside its bounds array");
        uint32_t lo = 0, hi = 0;
        std::memcpy(&lo, host_bytes(*size.range) + 4 * std::size_t{size.range_first}, 4);
        std::memcpy(&hi, host_bytes(*size.range) + 4 * std::size_t{size.range_last}, 4);
        // Never more than the indirect record asks for: the range only trims it.
        const uint32_t needed = hi > lo ? (hi - lo - 1) / local.x + 1 : 0;
        c[0] = std::min(c[0], needed);
      }
      return c;
    }
  }
  return {0, 0, 0};
}

void check_cpu_args(const KernelId id, std::span<const DeviceArray* const> args) {
  const KernelPipeline& table = kernel_pipeline(id);
  if (args.size() != table.entries.size())
    sorvane::stop("argument list of " + std::string(table.entry) + " does not match its bindings");
  for (const DeviceArray* a : args)
    if (a->backend != BackendKind::cpu)
      sorvane::stop("cannot unwrap a buffer on backends other than CPU");
}

// The most arguments any kernel takes; a kept launch holds them inline.
constexpr std::size_t kMaxKeptArgs = 18;

// The module variables a launch of one kernel binds, found once: for each argument (in
// binding order) the variables the kernel's entry uses at its slot (sibling entries of the
// module declare other variables there). Searching the entry's variables for every slot
// at every launch cost about a microsecond per launch, on the path between two phases of
// a region where every other thread waits. Fixed room: a kernel first launched in a steady
// step allocates nothing.
struct BindPlan {
  static constexpr std::size_t kRoom = 2 * kMaxKeptArgs;
  uint32_t count = 0;
  std::array<uint8_t, kRoom> arg{};
  std::array<const sorvane::kl::BindingInfo*, kRoom> var{};
};

BindPlan make_bind_plan(const KernelId id) {
  const KernelPipeline& table = kernel_pipeline(id);
  const sorvane::kl::KernelInfo& k = native_kernel(id);
  const std::vector<sorvane::kl::BindingInfo>& all = k.module->bindings;
  BindPlan plan;
  auto add = [&](std::size_t arg, const LayoutEntry& e, const sorvane::kl::BindingInfo& b) {
    if (b.set != e.group || b.binding != e.binding) return;
    if (plan.count == BindPlan::kRoom)
      sorvane::stop("kernel " + std::string(table.entry) + " uses too many variables to bind");
    plan.arg[plan.count] = static_cast<uint8_t>(arg);
    plan.var[plan.count] = &b;
    ++plan.count;
  };
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    if (!k.uses_known) {
      for (const sorvane::kl::BindingInfo& b : all) add(i, table.entries[i], b);
    } else {
      for (uint32_t u : k.used_bindings) add(i, table.entries[i], all[u]);
    }
  }
  return plan;
}

// Made on first use, by whichever launching thread gets there first; read by any pool
// thread that opens a kept launch after that.
const BindPlan& bind_plan(const KernelId id) {
  static std::array<BindPlan, kKernelCount> plans{};
  static std::array<std::atomic<bool>, kKernelCount> made{};
  static std::mutex making;
  const auto i = static_cast<std::size_t>(id);
  if (!made[i].load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(making);
    if (!made[i].load(std::memory_order_relaxed)) {
      plans[i] = make_bind_plan(id);
      made[i].store(true, std::memory_order_release);
    }
  }
  return plans[i];
}

// Sizes a checked launch and binds its arguments. Arguments whose bit is set in
// `still_bound` hold what the variables already have (see KeptLaunch::still_bound) and are
// not bound again. A launch without workgroups binds nothing and has no kernel: nothing
// of it runs, and its records would only go back to memory as they came.
sorvane::kl::PhaseLaunch bind_cpu(const KernelId id, const DispatchSize& size,
                                  std::span<const DeviceArray* const> args, uint32_t still_bound = 0) {
  const sorvane::kl::KernelInfo& k = native_kernel(id);
  const std::array<uint32_t, 3> counts = cpu_workgroups(size, k.local_size);
  if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0) return {};
  const BindPlan& plan = bind_plan(id);
  for (uint32_t j = 0; j < plan.count; ++j) {
    const uint32_t i = plan.arg[j];
    if ((still_bound >> i) & 1u) continue;
    // Kernels write through read-write bindings; the arrays are the state's own memory.
    const DeviceArray& a = *args[i];
    sorvane::kl::bind(*plan.var[j], const_cast<std::byte*>(host_bytes(a)), byte_size(a));
  }
  sorvane::kl::PhaseLaunch l{&k, glm::uvec3(counts[0], counts[1], counts[2])};
  l.run_ends = size.run_ends;
  l.run_count = size.run_count;
  return l;
}

sorvane::Status launch_cpu(const KernelId id, DispatchSize size,
                           std::initializer_list<const DeviceArray*> args) {
  const std::span<const DeviceArray* const> list(args.begin(), args.size());
  check_cpu_args(id, list);
  const sorvane::kl::PhaseLaunch l = bind_cpu(id, size, list);
  if (l.kernel != nullptr) sorvane::kl::run_workgroups(*l.kernel, l.counts);
  return sorvane::ok_status();
}

// A launch kept for a later run; the most arguments any kernel takes fit inline, so
// keeping allocates nothing once the list has grown to a step's launches.
constexpr std::size_t kNotRecorded = ~std::size_t{0};
struct KeptLaunch {
  KernelId id;
  DispatchSize size;
  std::array<const DeviceArray*, kMaxKeptArgs> args;
  std::size_t arg_count;
  HostWork host;  // host work instead of a launch when host.unit is set
  std::size_t record = kNotRecorded;  // its entry in the recorder's launch_ms (or host_work)
  bool left_out = false;  // its `when` word was zero when its phase opened
  bool bound = false;     // its arguments were bound when its phase opened
  bool ran_beside = false;  // it ran in the phase of the launch before it
  // Arguments (bit i for argument i) that the kept launch right before this one, of the
  // same kernel, passes at the same place and that appear nowhere else in this one: when
  // that launch was bound, the variables still hold them, since only its
  // own workgroups ran in between and they could not write an array bound at one slot
  // through another. A writable record went back to its memory and would be copied in
  // unchanged; a uniform's memory was not written. Runs of colour sweeps rebind only
  // the colour.
  uint32_t still_bound = 0;
};

// The launches kept on one thread, in blocks that never move: a region that runs while
// launches are still kept reads the earlier ones while later ones are added. Blocks stay
// once made, so keeping allocates nothing once a step's launches have been kept.
struct KeptList {
  static constexpr std::size_t kBlock = 256;
  static constexpr std::size_t kBlocks = 256;
  std::array<std::unique_ptr<KeptLaunch[]>, kBlocks> blocks;
  std::size_t count = 0;
  // While its region runs: how many are kept, and kAllPhasesMade once no more will be.
  std::atomic<uint64_t> made{0};
  bool running = false;  // its region runs while it keeps (KeptLaunches::run_while_keeping)

  KeptLaunch& operator[](std::size_t i) { return blocks[i / kBlock][i % kBlock]; }
  const KeptLaunch& operator[](std::size_t i) const { return blocks[i / kBlock][i % kBlock]; }
  KeptLaunch& back() { return (*this)[count - 1]; }
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  void clear() { count = 0; }
  // A fresh entry at the end; counted as made (see publish_kept) once it is filled in.
  KeptLaunch& add() {
    if (count == kBlock * kBlocks) sorvane::stop("too many launches kept for one region");
    std::unique_ptr<KeptLaunch[]>& b = blocks[count / kBlock];
    if (!b) b = std::make_unique<KeptLaunch[]>(kBlock);
    KeptLaunch& k = b[count % kBlock];
    k = KeptLaunch{};
    ++count;
    return k;
  }
};
static_assert(KeptList::kBlock * KeptList::kBlocks <= sorvane::kl::kMaxMadePhases);

// Launches are made from one thread at a time; each thread keeps its own list.
thread_local KeptList t_kept;
thread_local std::vector<double> t_kept_ms;

// The last entry is filled in: a region running meanwhile may open it.
void publish_kept() {
  if (t_kept.running) t_kept.made.store(t_kept.count, std::memory_order_release);
}

uint32_t still_bound_after(const KeptLaunch& before, const KernelId id,
                           std::span<const DeviceArray* const> args) {
  if (before.host.unit != nullptr || before.id != id || before.arg_count != args.size()) return 0;
  const std::size_t n = args.size();
  uint32_t mask = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (before.args[i] == args[i]) mask |= uint32_t{1} << i;
  // Each pair of places looked at once: the launches are kept one by one on the thread
  // that starts the region, while the pool's threads wait for it.
  for (std::size_t i = 0; mask != 0 && i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (args[i] == args[j]) mask &= ~((uint32_t{1} << i) | (uint32_t{1} << j));
  return mask;
}

void keep_cpu(const KernelId id, const DispatchSize& size,
              std::initializer_list<const DeviceArray*> args) {
  const std::span<const DeviceArray* const> list(args.begin(), args.size());
  check_cpu_args(id, list);
  if (list.size() > kMaxKeptArgs)
    sorvane::stop("a kept launch of " + std::string(kernel_pipeline(id).entry) + " has too many arguments");
  (void)bind_plan(id);  // made here, on the launching thread, with the kernel's look-up
  const uint32_t still_bound = t_kept.empty() ? 0 : still_bound_after(t_kept.back(), id, list);
  KeptLaunch& k = t_kept.add();
  k.id = id;
  k.size = size;
  std::copy(list.begin(), list.end(), k.args.begin());
  k.arg_count = list.size();
  k.still_bound = still_bound;
}

sorvane::kl::PhaseLaunch open_host_work(const HostWork& w) {
  sorvane::kl::PhaseLaunch l;
  l.counts = glm::uvec3(w.open(w.context), 1, 1);
  l.host = w.unit;
  l.host_context = w.context;
  return l;
}

// Whether kept launch `next` may run beside `k` in one phase: it says it may, neither
// depends on a host word or on given runs, and no variable of one kernel is one of the
// other's (binding the second would rebind the first's).
bool may_run_beside(const KeptLaunch& k, const KeptLaunch& next) {
  if (!next.size.beside_previous || k.host.unit != nullptr || next.host.unit != nullptr) return false;
  if (k.size.when != nullptr || next.size.when != nullptr || k.size.run_ends != nullptr ||
      next.size.run_ends != nullptr)
    return false;
  const BindPlan& a = bind_plan(k.id);
  const BindPlan& b = bind_plan(next.id);
  for (uint32_t i = 0; i < a.count; ++i)
    for (uint32_t j = 0; j < b.count; ++j)
      if (a.var[i]->target == b.var[j]->target) return false;
  return true;
}

// Phases open one after another, each once: when phase p opens, phase p - 1 has opened. A
// launch that ran beside the one before it has an empty phase of its own.
sorvane::kl::PhaseLaunch open_kept(void* context, uint32_t phase) {
  KeptList& kept = *static_cast<KeptList*>(context);
  KeptLaunch& k = kept[phase];
  if (k.host.unit != nullptr) return open_host_work(k.host);
  if (k.ran_beside) return {};
  if (k.size.when != nullptr && *k.size.when == 0) {
    k.left_out = true;
    return {};
  }
  const uint32_t still_bound = phase > 0 && kept[phase - 1].bound ? k.still_bound : 0;
  sorvane::kl::PhaseLaunch l = bind_cpu(
      k.id, k.size, std::span<const DeviceArray* const>(k.args.data(), k.arg_count), still_bound);
  k.bound = l.kernel != nullptr;
  // The next launch, once kept, may join this phase.
  const uint64_t made = kept.made.load(std::memory_order_acquire) & ~sorvane::kl::kAllPhasesMade;
  if (l.kernel == nullptr || phase + 1 >= made || !may_run_beside(k, kept[phase + 1])) return l;
  KeptLaunch& next = kept[phase + 1];
  const sorvane::kl::PhaseLaunch b =
      bind_cpu(next.id, next.size, std::span<const DeviceArray* const>(next.args.data(), next.arg_count));
  next.ran_beside = true;
  l.beside = b.kernel;
  l.beside_counts = b.counts;
  return l;
}

// What open_kept will read for a launch, asked for ahead (see sorvane::kl::LookAhead): the
// kept record itself (written by the keeping thread), the variables it binds (read by
// every thread that ran their kernel last), the arrays it passes and the words its size
// is read from. Only the keeping thread writes a kept record, before it counts it made, and
// an opener writes only its `bound` and `left_out`, which this does not read.
void look_ahead_kept(void* context, uint32_t phase) {
  const KeptList& kept = *static_cast<const KeptList*>(context);
  const KeptLaunch& k = kept[phase];
  if (k.host.unit != nullptr) return;
  const BindPlan& plan = bind_plan(k.id);
  for (uint32_t j = 0; j < plan.count; ++j) __builtin_prefetch(plan.var[j]->target);
  for (std::size_t i = 0; i < k.arg_count; ++i) __builtin_prefetch(k.args[i]);
  if (k.size.when != nullptr) __builtin_prefetch(k.size.when);
  if (k.size.indirect == nullptr) return;
  __builtin_prefetch(host_bytes(*k.size.indirect));
  if (k.size.range == nullptr) return;
  const std::byte* const bounds = host_bytes(*k.size.range);
  __builtin_prefetch(bounds + 4 * std::size_t{k.size.range_first});
  __builtin_prefetch(bounds + 4 * std::size_t{k.size.range_last});
}

// Host work run at once whose open already ran: its unit count.
struct OpenedHostWork {
  HostWork work;
  uint32_t units;
};

sorvane::kl::PhaseLaunch open_opened_host_work(void* context, uint32_t) {
  const OpenedHostWork& o = *static_cast<const OpenedHostWork*>(context);
  sorvane::kl::PhaseLaunch l;
  l.counts = glm::uvec3(o.units, 1, 1);
  l.host = o.work.unit;
  l.host_context = o.work.context;
  return l;
}

sorvane::Status launch_gpu(Pass& pass, const Backend& backend, const Kernel& kernel, KernelId id,
                           DispatchSize size, std::initializer_list<const DeviceArray*> args) {
  if (!kernel.pipeline) sorvane::stop("Mismatched pass/function backend types");
  Dispatch d;
  d.backend = BackendKind::gpu;
  d.kernel = &kernel;
  d.recording = pass.recording();
  const std::vector<const DeviceArray*> list(args);
  kernel_args_bind(id, list, d);
  uint32_t counts[3] = {size.x, size.y, size.z};
  if (size.form == DispatchSize::Form::Threads) {
    // Workgroup sizes of the GPU modules equal the native ones.
    const glm::uvec3 w = sorvane::kl::workgroups_for_threads(native_kernel(id).local_size,
                                                             glm::uvec3(size.x, size.y, size.z));
    counts[0] = w.x;
    counts[1] = w.y;
    counts[2] = w.z;
  }
  const DeviceArray* ind = nullptr;
  if (size.form == DispatchSize::Form::Indirect) {
    if (size.indirect->backend != BackendKind::gpu)
      sorvane::stop("Invalid buffer type for WebGpu dispatch");
    ind = size.indirect;
  }
  if (backend.gpu == nullptr || backend.gpu->dispatch == nullptr || d.recording == nullptr)
    return sorvane::error("the GPU device cannot dispatch kernels");
  return backend.gpu->dispatch(backend.gpu->context, d, counts, ind);
}

}  // namespace

Encoder open_encoder(const Backend& backend, TimestampRecorder* timestamps) {
  Encoder e{backend, timestamps, nullptr};
  if (backend.kind == BackendKind::gpu && backend.gpu != nullptr &&
      backend.gpu->begin_recording != nullptr) {
    sorvane::Result<std::shared_ptr<void>> r = backend.gpu->begin_recording(backend.gpu->context);
    if (r.ok()) e.recording = std::move(*r);
  }
  return e;
}

sorvane::Status submit(Encoder& encoder) {
  if (encoder.backend.kind == BackendKind::cpu || !encoder.recording) return sorvane::ok_status();
  const GpuDevice* gpu = encoder.backend.gpu;
  if (gpu == nullptr || gpu->submit == nullptr)
    return sorvane::error("the GPU device cannot submit work");
  std::shared_ptr<void> r = std::move(encoder.recording);
  return gpu->submit(gpu->context, r.get());
}

Pass::Pass(Encoder& encoder, const char* label) : encoder_(encoder), start_(Clock::now()) {
  if (encoder_.timestamps != nullptr) {
    record_ = encoder_.timestamps->passes.size();
    encoder_.timestamps->passes.push_back({label, ms_since_epoch(start_), ms_since_epoch(start_)});
  }
}

Pass::~Pass() {
  if (encoder_.timestamps != nullptr)
    encoder_.timestamps->passes[record_].end_ms = ms_since_epoch(Clock::now());
}

bool pool_regions_pay(const Backend& backend) {
  return backend.kind == BackendKind::cpu && sorvane::kl::pool_concurrency() > 1;
}

KeptLaunches::KeptLaunches(Encoder& encoder, bool enabled) : encoder_(encoder) {
  if (!enabled || encoder.backend.kind != BackendKind::cpu || encoder.keeping) return;
  open_ = true;
  encoder_.keeping = true;
  t_kept.clear();
}

KeptLaunches::~KeptLaunches() {
  if (!open_) return;
  // Launches of a region already running cannot be dropped: they all run.
  if (t_kept.running) {
    run();
    return;
  }
  encoder_.keeping = false;
  t_kept.clear();
}

void KeptLaunches::run_while_keeping() {
  if (!open_ || t_kept.running || encoder_.timestamps != nullptr) return;
  t_kept.made.store(t_kept.count, std::memory_order_relaxed);
  t_kept.running = sorvane::kl::begin_phases(&open_kept, &t_kept, t_kept.made, &look_ahead_kept);
}

void KeptLaunches::run() {
  if (!open_) return;
  if (t_kept.running) {
    t_kept.made.store(t_kept.count | sorvane::kl::kAllPhasesMade, std::memory_order_release);
    sorvane::kl::end_phases();
    t_kept.running = false;
    t_kept.clear();
    encoder_.keeping = false;
    open_ = false;
    return;
  }
  const auto phases = static_cast<uint32_t>(t_kept.size());
  t_kept.made.store(t_kept.count | sorvane::kl::kAllPhasesMade, std::memory_order_relaxed);
  TimestampRecorder* rec = encoder_.timestamps;
  double* phase_ms = nullptr;
  if (rec != nullptr) {
    t_kept_ms.assign(phases, 0.0);
    phase_ms = t_kept_ms.data();
  }
  sorvane::kl::run_phases(phases, &open_kept, &t_kept, phase_ms, &look_ahead_kept);
  if (rec != nullptr) {
    for (uint32_t p = 0; p < phases; ++p) {
      const std::size_t r = t_kept[p].record;
      if (t_kept[p].host.unit != nullptr) {
        if (r < rec->host_work.size()) rec->host_work[r].ms = t_kept_ms[p];
      } else if (r < rec->launch_ms.size()) {
        rec->launch_ms[r] = t_kept_ms[p];
      }
    }
    // Launches left out never ran: their entries go, from the last, so the others keep
    // their places until their turn.
    for (uint32_t p = phases; p-- > 0;) {
      const std::size_t r = t_kept[p].record;
      if (t_kept[p].host.unit != nullptr || !t_kept[p].left_out || r >= rec->launch_ms.size()) continue;
      rec->launches.erase(rec->launches.begin() + static_cast<std::ptrdiff_t>(r));
      rec->launch_ms.erase(rec->launch_ms.begin() + static_cast<std::ptrdiff_t>(r));
    }
  }
  t_kept.clear();
  encoder_.keeping = false;
  open_ = false;
}

sorvane::Status launch_kernel(Pass& pass, const Kernel& kernel, KernelId id, DispatchSize size,
                              std::initializer_list<const DeviceArray*> args) {
  if (size.when != nullptr && pass.backend().kind != BackendKind::cpu)
    sorvane::stop("a launch that depends on a host word runs on the CPU back end only");
  TimestampRecorder* rec = pass.timestamps();
  if (pass.keeps_launches()) {
    keep_cpu(id, size, args);
    if (rec != nullptr) {
      t_kept.back().record = rec->launch_ms.size();
      rec->launches.push_back(id);
      rec->launch_ms.push_back(0.0);
    }
    publish_kept();
    return sorvane::ok_status();
  }
  if (size.when != nullptr && *size.when == 0) return sorvane::ok_status();
  if (rec == nullptr) {
    if (pass.backend().kind == BackendKind::cpu) return launch_cpu(id, size, args);
    return launch_gpu(pass, pass.backend(), kernel, id, size, args);
  }
  rec->launches.push_back(id);
  const Clock::time_point t0 = Clock::now();
  sorvane::Status s = pass.backend().kind == BackendKind::cpu
                          ? launch_cpu(id, size, args)
                          : launch_gpu(pass, pass.backend(), kernel, id, size, args);
  rec->launch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return s;
}

void run_host_work(Pass& pass, const HostWork& work) {
  if (work.open == nullptr || work.unit == nullptr) sorvane::stop("host work without its functions");
  TimestampRecorder* rec = pass.timestamps();
  if (pass.keeps_launches()) {
    KeptLaunch& k = t_kept.add();
    k.host = work;
    if (rec != nullptr) {
      k.record = rec->host_work.size();
      rec->host_work.push_back({pass.record(), 0.0});
    }
    publish_kept();
    return;
  }
  const Clock::time_point t0 = Clock::now();
  OpenedHostWork o{work, work.open(work.context)};
  // One unit (a serial step of host work) needs no region of the pool.
  if (o.units <= 1) {
    if (o.units == 1) work.unit(work.context, 0);
  } else {
    sorvane::kl::run_phases(1, &open_opened_host_work, &o, nullptr);
  }
  if (rec != nullptr)
    rec->host_work.push_back(
        {pass.record(), std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});
}

sorvane::Status launch(Pass& pass, const RbdKernels& kernels, KernelId id, DispatchSize size,
                       std::initializer_list<const DeviceArray*> args) {
  // The CPU back end runs the natively compiled kernel, found by its id; only a GPU launch
  // needs the set's pipeline, and finding it searches the set's lists, which cost each
  // kept launch about as much again as keeping it, on the thread the pool waits for.
  if (pass.backend().kind == BackendKind::cpu) {
    static const Kernel no_pipeline{};
    return launch_kernel(pass, no_pipeline, id, size, args);
  }
  return launch_kernel(pass, rbd_kernel(kernels, id), id, size, args);
}

}  // namespace tarvik
