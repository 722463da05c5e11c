// How the stages of a rigid-body step start kernels, written once for both back ends.
//
// An `Encoder` collects the step's work; a `Pass` is one labelled (and, with a timestamp
// recorder, timed) compute pass on it, open for the lifetime of the Pass value so that an
// early return still closes it. `launch` starts one kernel in a pass: on the GPU back end it
// binds the arguments and records a dispatch; on the CPU back end it binds the host arrays
// to the natively compiled kernel and runs every workgroup on the worker pool before
// returning, so the next launch sees all of its writes.
//
// Data flow: stage functions open Passes on the step's Encoder and call `launch` with the
// kernel's buffers in binding order (the kernel table fixes what each binding is).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "kernels/kernel_table.h"

namespace tarvik {

// Start and end of every pass, and the kernel of every launch, in order. Passes carry their
// labels ("[RBD] narrow-phase", ...) whether or not a recorder is given. On the CPU back end
// a launch finishes before it returns, so `launch_ms` (one entry per launch) is its run
// time; on the GPU back end it is only the time to record the dispatch. Host work spread
// over the pool (run_host_work) is no launch, yet the launches after it wait for it: each
// piece of it is noted with the pass it ran in and its time (its phase's, when kept), so
// that a step's time between launches can be told apart from the host work in it.
struct TimestampRecorder {
  struct PassRecord {
    std::string label;
    double start_ms = 0.0;
    double end_ms = 0.0;
  };
  struct HostWorkRecord {
    std::size_t pass = 0;  // its entry in `passes`
    double ms = 0.0;
  };
  std::vector<PassRecord> passes;
  std::vector<KernelId> launches;
  std::vector<double> launch_ms;
  std::vector<HostWorkRecord> host_work;
};

struct Encoder {
  Backend backend;
  TimestampRecorder* timestamps = nullptr;
  std::shared_ptr<void> recording;  // GPU back end: the dispatches recorded so far
  bool keeping = false;             // CPU back end: launches are kept (see KeptLaunches)
};

// A GPU device that cannot record gives an encoder without a recording; its first launch
// then fails with an error value.
Encoder open_encoder(const Backend& backend, TimestampRecorder* timestamps);
// Hands the recorded work to the device and waits for it; nothing to do on the CPU back end.
sorvane::Status submit(Encoder& encoder);

class Pass {
 public:
  Pass(Encoder& encoder, const char* label);
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  const Backend& backend() const { return encoder_.backend; }
  void* recording() const { return encoder_.recording.get(); }
  TimestampRecorder* timestamps() const { return encoder_.timestamps; }
  bool keeps_launches() const { return encoder_.keeping; }
  Encoder& encoder() const { return encoder_; }
  // Its entry in the recorder's passes (with a recorder only).
  std::size_t record() const { return record_; }

 private:
  Encoder& encoder_;
  std::size_t record_ = 0;
  std::chrono::steady_clock::time_point start_;
};

struct DispatchSize {
  enum class Form : uint8_t { Workgroups, Threads, Indirect };
  Form form = Form::Workgroups;
  uint32_t x = 0, y = 1, z = 1;
  const DeviceArray* indirect = nullptr;
  // Set for an indirect launch of a grid-stride kernel that only has work in the slots
  // [range[range_first], range[range_last]) of a u32 array (one colour's bucket run).
  const DeviceArray* range = nullptr;
  uint32_t range_first = 0, range_last = 0;
  // CPU back end only: when set, the launch runs only if this host word is not zero when
  // it starts (a kept launch: when its phase opens), and is neither run nor recorded
  // otherwise. The word is set by host work before it (run_host_work), so that a choice
  // the host would otherwise make between two regions of the pool is made inside one.
  const uint32_t* when = nullptr;
  // CPU back end only, for a kept launch: where each pool thread's own run of its
  // workgroups ends (see sorvane::kl::PhaseLaunch::run_ends), `run_count` host words read
  // when its phase opens; ignored when they do not fit the launch.
  const uint32_t* run_ends = nullptr;
  uint32_t run_count = 0;
  // CPU back end only, for a kept launch: it may run in the phase of the launch kept right
  // before it, its workgroups spread over that phase's pieces as that launch's are (see
  // sorvane::kl::PhaseLaunch::beside), instead of in a phase of its own after that one's
  // end. Only for a launch that reads nothing that one writes and writes nothing it reads
  // or writes. Not when either has `when` or `run_ends`, or is host work, nor when their
  // kernels share a variable.
  bool beside_previous = false;
};

inline DispatchSize threads(uint32_t x, uint32_t y = 1, uint32_t z = 1) {
  return DispatchSize{DispatchSize::Form::Threads, x, y, z, nullptr};
}
inline DispatchSize workgroups(uint32_t x, uint32_t y = 1, uint32_t z = 1) {
  return DispatchSize{DispatchSize::Form::Workgroups, x, y, z, nullptr};
}
inline DispatchSize indirect(const DeviceArray& args) {
  return DispatchSize{DispatchSize::Form::Indirect, 0, 0, 0, &args};
}
// An indirect launch from `args` whose kernel covers the slots [bounds[first], bounds[last])
// with a grid-stride loop. On the GPU the bounds are known only on the device, so the
// dispatch is `args` unchanged and the surplus invocations find nothing to do. On the CPU
// the bounds are host memory, complete when the launch starts, so it runs just the
// workgroups the range needs: per-colour sweeps then cost their colour, not every contact.
inline DispatchSize indirect_over(const DeviceArray& args, const DeviceArray& bounds,
                                  uint32_t first, uint32_t last) {
  DispatchSize d = indirect(args);
  d.range = &bounds;
  d.range_first = first;
  d.range_last = last;
  return d;
}

// `size`, with each pool thread's run of it ending where `ends` say (see
// DispatchSize::run_ends).
inline DispatchSize in_runs(DispatchSize size, const uint32_t* ends, uint32_t count) {
  size.run_ends = ends;
  size.run_count = count;
  return size;
}

// `size`, for a launch that may share the phase of the one before it (see
// DispatchSize::beside_previous).
inline DispatchSize beside_previous(DispatchSize size) {
  size.beside_previous = true;
  return size;
}

// `size`, run only if *when is not zero when the launch starts (see DispatchSize::when).
inline DispatchSize only_if(DispatchSize size, const uint32_t* when) {
  size.when = when;
  return size;
}

// On the CPU back end, while a KeptLaunches is open on an encoder, `launch` checks each
// launch and keeps it instead of running it; `run` then runs the kept launches in order
// as the phases of one region of the worker pool (compute/cpu_kernel_runner.h,
// run_phases). Results equal running each at once, for one start and join of the pool
// instead of one per launch: worth it for runs of short launches, such as a solver's
// colour-by-colour sweeps. Host code between the launches and `run` must not read what
// they write. Dispatch sizes read from arrays (indirect, ranges) are read when the phase
// opens, after the launches before it have finished. With a recorder, each kept launch's
// time is its phase's (one that ran beside the launch before it: 0, its time in that
// one's). Closing without `run` drops what was kept. No effect on the GPU back end, which
// records every launch anyway.
class KeptLaunches {
 public:
  // Keeps nothing when `enabled` is false or the encoder is not on the CPU back end.
  KeptLaunches(Encoder& encoder, bool enabled);
  ~KeptLaunches();
  KeptLaunches(const KeptLaunches&) = delete;
  KeptLaunches& operator=(const KeptLaunches&) = delete;
  // From here on the kept launches start to run, on the pool's other threads, while this
  // thread keeps more; `run` then joins them. For a run of launches between which the
  // host only chooses what to launch: host code after this call must not write, nor
  // replace, anything a launch kept before it uses (arrays, records, `when` words, host
  // work's context), and, as before, must not read what they write. Closing then runs
  // every kept launch. No effect with a recorder on the encoder, or when the pool cannot
  // start a region now (the launches then wait for `run` as before).
  void run_while_keeping();
  // Runs what was kept; launches after it run at once.
  void run();

 private:
  Encoder& encoder_;
  bool open_ = false;
};

// Whether keeping a run of launches for one region pays: on the CPU back end with more
// than one pool thread (one thread runs every launch in place, with no start or join).
bool pool_regions_pay(const Backend& backend);

// Host work of a CPU step that can be spread over the pool: `open` runs first, on one
// thread, and returns how many units follow; then `unit` runs once for every unit, in any
// order, on any of the pool's threads. In a pass whose launches are kept it is kept with
// them as one phase (opened after the launches before it have finished, and finished
// before the ones after it start); otherwise it runs at once. Not recorded as a launch.
struct HostWork {
  uint32_t (*open)(void* context) = nullptr;
  void (*unit)(void* context, uint32_t unit) = nullptr;
  void* context = nullptr;
};
void run_host_work(Pass& pass, const HostWork& work);

// Starts kernel `id` of `kernels` in `pass` with one buffer per binding, in binding order.
sorvane::Status launch(Pass& pass, const RbdKernels& kernels, KernelId id, DispatchSize size,
                       std::initializer_list<const DeviceArray*> args);
// The same with the kernel given directly (a member of a set that rbd_kernel does not pick).
sorvane::Status launch_kernel(Pass& pass, const Kernel& kernel, KernelId id, DispatchSize size,
                              std::initializer_list<const DeviceArray*> args);

}  // namespace tarvik
