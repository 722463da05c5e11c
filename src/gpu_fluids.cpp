// Packing, submission and read-back of the fluid pass (see gpu_fluids.h).
#include "gpu_fluids.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/numbers.h"
#include "base/stop.h"
#include "gpu_buffer.h"
#include "gpu_recording.h"
#include "shaders/pass_kernels.h"
#include "simulation/spatial_grid.h"

namespace sorvane {

namespace {

namespace sh = sorvane_shaders;
using compute::DeviceArray;
using kl::BindingKind;

// Indices into this list are also indices into `f.pipelines`, and `record_and_submit` picks its
// passes by number, so reordering the names changes which kernels run.
constexpr const char* ENTRIES[6] = {"clear", "build", "density", "forces", "heat_exposure", "heat"};
constexpr BindingKind BINDINGS[6] = {BindingKind::storage_read_only, BindingKind::storage,
                                     BindingKind::storage,           BindingKind::storage,
                                     BindingKind::storage,           BindingKind::uniform};
constexpr uint32_t MIN_CAPACITY = 1024;
const float HEAT_CELL = sh::HEAT_DISTANCE;
// One f32 step below the nearest f32 of 0.66: the margin the CPU fluid path adds too.
constexpr float FLUID_CELL_MARGIN = 0.65999997f;

// Each value is at once the index in `f.buffers` and the binding number the kernels see. The order
// of `BINDINGS` and of the `push_back` calls in `grow` must match it.
enum Buffer : std::size_t { PARTICLES, HEADS, LINKS, PRESSURES, RESULTS, CONFIG };

// A mask of low bits that shrinks as the level rises: level 0 gives 31, level 3 gives 3, level 4
// gives 1, and level 5 or more gives 0.
uint32_t sampling_mask(uint8_t level) { return level < 5 ? (1u << (5 - level)) - 1u : 0u; }

// For forces, a cell spans the expansions of two particles plus the longest interaction distance
// among the packed records: a largest expansion of 0.5 and distance of 2 give 3. Expansion depends
// on temperature, so this has to be worked out again for each submission.
float cell_size_for(const GpuFluids& f, const FluidSubmission& s) {
  if (s.mode == FluidMode::heat) return HEAT_CELL;
  float largest_expansion = 0.0f, largest_distance = 0.0f;
  for (const sh::FluidParticle& r : f.records) {
    largest_expansion = fmax_ignore_nan(largest_expansion, r.expansion);
    largest_distance = fmax_ignore_nan(largest_distance, std::max(r.distance, r.cohesion_distance));
  }
  // Without a positive distance, which includes an empty record list, the size comes from the kind
  // table instead.
  if (largest_distance > 0.0f) return (largest_expansion + largest_expansion) + largest_distance;
  return f.kinds->max_fluid_distance + FLUID_CELL_MARGIN;
}

// Fills everything except `cell_x` and `cell_y`: the cell size depends on all records, so
// `submit_gpu_fluids` sets those in a second loop.
sh::FluidParticle pack(const Particle& p, const KindPhysics& k, uint64_t index,
                       const FluidSubmission& s) {
  sh::FluidParticle r{};
  r.position = {p.position.x, p.position.y};
  r.mass = k.mass;
  r.flags = (k.fluid ? sh::FLUID_FLAG_FLUID : 0u) | (k.gas ? sh::FLUID_FLAG_GAS : 0u) |
            (k.surface_tension_distance > 0.0f ? sh::FLUID_FLAG_COHESIVE : 0u) |
            (p.held ? sh::FLUID_FLAG_HELD : 0u);
  r.expansion = transition_proximity(k, p.temperature);
  r.distance = k.repulsion_distance;
  r.strength = k.repulsion_strength;
  r.response = k.pressure_response;
  r.temperature = p.temperature;
  r.conductance = k.temperature_conductance;
  r.cohesion_distance = k.surface_tension_distance;
  r.cohesion_strength = k.surface_tension_strength;
  r.gas_near_distance = k.gas_near_distance;
  r.gas_mid_distance = k.gas_mid_distance;
  r.gas_close_strength = k.gas_close_strength;
  r.gas_mid_strength = k.gas_mid_strength;
  r.gas_exponential_rate = k.gas_exponential_rate;
  r.source_index = static_cast<uint32_t>(index);
  // A list may be shorter than the particle array; an index at or past its end has no
  // entry (not even the one just past the end).
  r.repulsion_disabled =
      index < s.repulsion_disabled.size() ? static_cast<uint32_t>(s.repulsion_disabled[index]) : 0u;
  // The record starts zeroed, so the unused slots need the explicit marker; zero would look like
  // an entry.
  for (uint32_t& b : r.bond_neighbors) b = sh::FLUID_NO_BOND;
  if (index < s.bond_counts.size() && index < s.bond_slots.size()) {
    const std::size_t count = std::min<std::size_t>(s.bond_counts[index], MAX_BOND_SLOTS);
    for (std::size_t k2 = 0; k2 < count; ++k2) {
      r.bond_neighbors[k2] = s.bond_slots[index][k2];
    }
  }
  return r;
}

// Capacity only grows, to a power of two of at least `MIN_CAPACITY`: 1500 particles give 2048.
// Growing replaces every buffer with a zeroed one, so the caller must upload particles and config
// afterwards.
void grow(GpuFluids& f, std::size_t n) {
  if (f.capacity >= n) return;
  const uint32_t c = std::bit_ceil(std::max<uint32_t>(static_cast<uint32_t>(n), MIN_CAPACITY));
  const uint32_t storage = compute::kUsageStorage | compute::kUsageCopyDst | compute::kUsageCopySrc;
  const uint32_t uniform = compute::kUsageUniform | compute::kUsageCopyDst | compute::kUsageCopySrc;
  f.buffers.clear();
  f.buffers.push_back(compute::array_zeroed_of<sh::FluidParticle>(f.backend, c, storage));
  f.buffers.push_back(compute::array_zeroed_of<uint32_t>(f.backend, 2 * c, storage));
  f.buffers.push_back(compute::array_zeroed_of<uint32_t>(f.backend, c, storage));
  f.buffers.push_back(compute::array_zeroed_of<float>(f.backend, c, storage));
  f.buffers.push_back(compute::array_zeroed(f.backend, 16, {c, 1, 1, 1}, storage));
  f.buffers.push_back(compute::array_zeroed_of<sh::FluidConfig>(f.backend, 1, uniform));
  // The results buffer has no map-read usage; the host reads this array, which receives a copy at
  // the end of the pass.
  f.staging = compute::array_zeroed(f.backend, 16, {c, 1, 1, 1},
                                    compute::kUsageMapRead | compute::kUsageCopyDst);
  f.capacity = c;
}

// Rounds up so that a partly filled last group still runs. That group can contain invocations
// beyond the requested number.
uint32_t workgroups_for(uint64_t invocations) {
  return static_cast<uint32_t>((invocations + sh::FLUID_WORKGROUP - 1) / sh::FLUID_WORKGROUP);
}

// Records the four passes of the mode and the copy of the results; submits on the GPU.
Status record_and_submit(GpuFluids& f, compute::ComputePass& pass, FluidMode mode, uint32_t n) {
  std::array<compute::KernelArg, 6> args;
  for (uint32_t b = 0; b < 6; ++b) args[b] = {{0, b, BINDINGS[b]}, &f.buffers[b]};
  // Both modes clear and build the grid first; forces then needs density before forces, and heat
  // needs exposure before conduction.
  const std::array<std::size_t, 4> order =
      mode == FluidMode::forces ? std::array<std::size_t, 4>{0, 1, 2, 3}
                                : std::array<std::size_t, 4>{0, 1, 4, 5};
  for (std::size_t p : order) {
    // Clearing covers the whole heads table, two entries per particle of capacity, because a hash
    // can land in any bucket however few particles were uploaded.
    const uint64_t invocations = p == 0 ? 2ull * f.capacity : n;
    if (Status s = compute::launch(pass, f.pipelines[p], compute::workgroups(workgroups_for(invocations)),
                                   args);
        !s.ok()) {
      return s;
    }
  }
  compute::copy_array(pass, f.buffers[RESULTS], 0, f.staging, 0, n);
  // Without a recording there is nothing to submit: the kernels have already run inside `launch`.
  if (pass.recording) return gpu::submit(*pass.recording);
  return ok_status();
}

std::span<const std::byte> staging_bytes(const GpuFluids& f) {
  if (f.staging.backend == compute::BackendKind::gpu) return gpu::buffer_contents(*f.staging.gpu);
  return {compute::host_bytes(f.staging), compute::byte_size(f.staging)};
}

}  // namespace

// Keeps a pointer to `kinds`, so the table must outlive the returned object.
Result<std::unique_ptr<GpuFluids>> create_gpu_fluids(const compute::Backend& backend,
                                                     const KindTable& kinds) {
  auto f = std::make_unique<GpuFluids>();
  f->backend = backend;
  f->kinds = &kinds;
  // Counted before loading, so only messages added by these six kernels cause a failure: 3 before
  // and 5 after reports 2.
  const int messages = validation_message_count(backend);
  for (std::size_t e = 0; e < 6; ++e) {
    Result<compute::KernelHandle> k = load_pass_kernel(backend, "fluid", ENTRIES[e], BINDINGS);
    if (!k.ok()) return error("Fluid GPU shader: " + k.error());
    f->pipelines[e] = std::move(*k);
  }
  if (const int added = validation_message_count(backend) - messages; added > 0) {
    return error("Fluid GPU shader: the validation layer reported " + std::to_string(added) +
                 " messages");
  }
  return f;
}

// Returns the number of packed particles even when recording or submission fails. Such an error is
// stored in `pending` and comes out of `read_gpu_fluid_results`, so a non-zero return means a read
// is due, not that the device accepted the work.
std::size_t submit_gpu_fluids(GpuFluids& f, const FluidSubmission& s) {
  if (f.disabled) return 0;
  f.records.clear();
  f.source_indices.clear();
  const KindTable& kinds = *f.kinds;
  std::string_view last_kind;
  uint32_t kind = 0;
  for (std::size_t i = 0; i < s.particles.size(); ++i) {
    const Particle& p = s.particles[i];
    // Compares address and length, not text, so a run of particles sharing one kind string costs a
    // single lookup. Equal text stored elsewhere merely triggers another.
    if (i == 0 || p.kind.data() != last_kind.data() || p.kind.size() != last_kind.size()) {
      last_kind = p.kind;
      kind = kind_index(kinds, p.kind);
    }
    const KindPhysics& k = kinds.kinds[kind];
    // Skipping makes record positions differ from particle indices: if only particles 0 and 2 are
    // fluid, `source_indices` becomes {0, 2}. The read-back relies on it to name the right
    // particle.
    if (s.mode == FluidMode::forces && !k.fluid) continue;
    f.source_indices.push_back(i);
    f.records.push_back(pack(p, k, i, s));
  }
  const float cell = cell_size_for(f, s);
  for (sh::FluidParticle& r : f.records) {
    r.cell_x = cell_coord(r.position.x, cell);
    r.cell_y = cell_coord(r.position.y, cell);
  }
  const std::size_t n = f.records.size();
  if (n == 0) return 0;

  grow(f, n);
  const uint32_t count = static_cast<uint32_t>(n);
  compute::array_write(f.backend, f.buffers[PARTICLES], 0, f.records.data(), count);
  sh::FluidConfig config{};
  config.count = count;
  // The table length is a power of two, so this mask keeps any hash within it: capacity 1024 gives
  // 2048 heads and mask 2047.
  config.hash_mask = 2 * f.capacity - 1;
  // The field is an integer, so the time step travels as its float bit pattern.
  config.heat_dt = s.mode == FluidMode::heat ? std::bit_cast<uint32_t>(s.dt) : 0u;
  config.cell_size = std::bit_cast<uint32_t>(cell);
  // The comparison is false for NaN as well, so both negative and NaN strengths become 0.
  config.strength = s.strength > 0.0f ? s.strength : 0.0f;
  config.sampling_mask = sampling_mask(s.sampling_level);
  compute::array_write(f.backend, f.buffers[CONFIG], 0, &config, 1);

  // A newer submission replaces an older one still in flight.
  f.pending.reset();
  PendingFluidRead read;
  Result<compute::ComputePass> pass = compute::begin_pass(f.backend, "");
  if (!pass.ok()) {
    read.error = pass.error();
  } else {
    read.pass = std::move(*pass);
    if (Status st = record_and_submit(f, read.pass, s.mode, count); !st.ok()) read.error = st.error();
  }
  f.pending = std::move(read);
  return n;
}

// Allowed once per submission; a call without one ends in `stop`. Results are appended to `out`,
// which is not cleared here.
Status read_gpu_fluid_results(GpuFluids& f, std::vector<FluidResult>& out) {
  if (f.buffers.empty()) stop("submitted GPU fluids");
  if (!f.pending) stop("submitted GPU mapping");
  // Taken out before anything can fail, so each outcome below leaves the state idle.
  PendingFluidRead read = std::move(*f.pending);
  f.pending.reset();
  if (!read.error.empty()) return error(read.error);
  if (read.pass.recording) {
    if (Status s = gpu::wait_for(*read.pass.recording, f.read_limit); !s.ok()) {
      // The device may still be using the recording after a failed wait, so it is kept in `late`
      // instead of being destroyed here.
      keep_late_work(f.late, std::move(read.pass.recording));
      return s;
    }
  }
  if (!f.injected_failure.empty()) {
    std::string e = std::move(f.injected_failure);
    f.injected_failure.clear();
    return error(e);
  }
  const std::size_t n = f.source_indices.size();
  const std::span<const std::byte> bytes = staging_bytes(f);
  const auto* values = reinterpret_cast<const std::array<float, 4>*>(bytes.data());
  // All values are checked before the first is appended, so one non-finite number leaves `out`
  // unchanged.
  for (std::size_t i = 0; i < n; ++i) {
    for (float v : values[i]) {
      if (!std::isfinite(v)) return error("Non-finite GPU fluid result");
    }
  }
  for (std::size_t i = 0; i < n; ++i) out.push_back({f.source_indices[i], values[i]});
  return ok_status();
}

// Afterwards `submit_gpu_fluids` returns 0 and a read-back would reach `stop`, because the buffers
// are gone.
void disable_gpu_fluids(GpuFluids& f) {
  f.pending.reset();
  release_finished(f.late);
  f.buffers.clear();
  f.staging = {};
  f.pipelines = {};
  f.capacity = 0;
  f.disabled = true;
}

// A submission that failed still counts as in flight until its error has been read.
GpuPassState gpu_fluids_state(const GpuFluids& f) {
  if (f.disabled) return GpuPassState::absent;
  return f.pending ? GpuPassState::in_flight : GpuPassState::idle;
}

// The lambdas capture nothing and get `f` back through the untyped `state` pointer. The error
// string is written only on failure.
GpuFluidLink gpu_fluid_link(GpuFluids& f) {
  GpuFluidLink l;
  l.state = &f;
  l.submit = [](void* s, const FluidSubmission& sub) {
    return submit_gpu_fluids(*static_cast<GpuFluids*>(s), sub);
  };
  l.read_results = [](void* s, std::vector<FluidResult>& out, std::string& e) {
    Status st = read_gpu_fluid_results(*static_cast<GpuFluids*>(s), out);
    if (!st.ok()) e = st.error();
    return st.ok();
  };
  l.disable = [](void* s) { disable_gpu_fluids(*static_cast<GpuFluids*>(s)); };
  return l;
}

}  // namespace sorvane
