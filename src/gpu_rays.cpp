// Packing, tracing and read-back of the light-ray pass (see gpu_rays.h).
#include "gpu_rays.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/numbers.h"
#include "gpu_buffer.h"
#include "gpu_recording.h"
#include "shaders/pass_kernels.h"
#include "simulation/spatial_grid.h"

namespace sorvane {

namespace {

namespace sh = sorvane_shaders;
using kl::BindingKind;

// Listed in running order; `record_and_run` pairs each entry with the invocation count at the same
// position.
constexpr const char* ENTRIES[3] = {"clear", "build", "trace"};
constexpr BindingKind BINDINGS[7] = {
    BindingKind::storage_read_only, BindingKind::storage, BindingKind::storage,
    BindingKind::storage_read_only, BindingKind::storage, BindingKind::storage,
    BindingKind::uniform};

// As in the fluid pass, each value is both buffer index and binding number, so `BINDINGS` and the
// `push_back` order in `grow` must follow it.
enum Buffer : std::size_t { PARTICLES, HEADS, LINKS, RAYS, METADATA, SEGMENTS, CONFIG };

uint32_t workgroups_for(uint64_t invocations) {
  return static_cast<uint32_t>((invocations + sh::RAY_WORKGROUP - 1) / sh::RAY_WORKGROUP);
}

// Buffer sizing, the shader's path limit and the read-back all use this cap, so they agree on
// which rays have segment blocks.
uint32_t recorded_blocks(uint32_t rays) {
  return std::min<uint32_t>(rays, static_cast<uint32_t>(RECORDED_RAYS));
}

// Capacities never shrink and are rounded to powers of two: 5 particles and 3 rays give 8, 4 and
// 16 buckets. Exceeding any one of them recreates all buffers zeroed, so the caller must upload
// its data after this call.
void grow(GpuRayTracer& t, uint32_t particles, uint32_t rays) {
  const uint32_t p = std::bit_ceil(particles), r = std::bit_ceil(rays);
  if (t.particle_capacity >= p && t.ray_capacity >= r && t.buckets >= 2 * p) return;
  t.particle_capacity = std::max(t.particle_capacity, p);
  t.ray_capacity = std::max(t.ray_capacity, r);
  t.buckets = std::max(t.buckets, 2 * p);
  const uint32_t storage = compute::kUsageStorage | compute::kUsageCopyDst | compute::kUsageCopySrc;
  const uint32_t uniform = compute::kUsageUniform | compute::kUsageCopyDst | compute::kUsageCopySrc;
  // Segment space is reserved even when paths are off, so switching them on later does not by
  // itself require new buffers.
  const uint32_t blocks = recorded_blocks(t.ray_capacity) * sh::MAX_SEGMENTS;
  t.buffers.clear();
  t.buffers.push_back(compute::array_zeroed_of<sh::RayParticle>(t.backend, t.particle_capacity, storage));
  t.buffers.push_back(compute::array_zeroed_of<uint32_t>(t.backend, t.buckets, storage));
  t.buffers.push_back(compute::array_zeroed_of<uint32_t>(t.backend, t.particle_capacity, storage));
  t.buffers.push_back(compute::array_zeroed_of<sh::Ray>(t.backend, t.ray_capacity, storage));
  t.buffers.push_back(compute::array_zeroed_of<sh::RayMetadata>(t.backend, t.ray_capacity, storage));
  t.buffers.push_back(compute::array_zeroed(t.backend, 16, {blocks, 1, 1, 1}, storage));
  t.buffers.push_back(compute::array_zeroed_of<sh::RayConfig>(t.backend, 1, uniform));
  // One staging array serves both outputs in 16-byte elements: one metadata element per ray, then
  // the segment blocks.
  t.staging = compute::array_zeroed(t.backend, 16, {t.ray_capacity + blocks, 1, 1, 1},
                                    compute::kUsageMapRead | compute::kUsageCopyDst);
}

sh::RayConfig make_config(const GpuRayTracer& t, uint32_t particles, uint32_t rays,
                          const WorldBounds& bounds, bool paths_on, float cell,
                          const SceneBox& box) {
  sh::RayConfig c{};
  uint32_t flags = 0;
  // An infinite world keeps all flags at 0. A circular world with wraparound is marked bounded and
  // wrapping but not circular.
  if (!bounds.infinite) {
    flags = sh::RAY_BOUNDED;
    if (bounds.circular && bounds.border_mode != BorderMode::wraparound) flags |= sh::RAY_CIRCLE;
    if (bounds.border_mode == BorderMode::wraparound) flags |= sh::RAY_WRAPS;
  }
  // The bucket count becomes a mask, 16 giving 15; the zero case is handled apart because 0 - 1
  // would wrap to the largest unsigned value.
  c.counts = {particles, rays, t.buckets == 0 ? 0u : t.buckets - 1, flags};
  // `std::min` returns its first argument when the comparison involves NaN, so a NaN width needs
  // this test to yield to the height. A NaN height already yields to the width.
  const float smaller = std::isnan(bounds.half_width)
                            ? bounds.half_height
                            : std::min(bounds.half_width, bounds.half_height);
  c.bounds = {cell, bounds.half_width, bounds.half_height, std::max(smaller, 0.0f)};
  // The third limit is the number of rays whose segments are recorded; 0 switches recording off.
  c.limits = {sh::MAX_RAY_DISTANCE, sh::RAY_EPSILON,
              paths_on ? static_cast<float>(recorded_blocks(rays)) : 0.0f, 0.0f};
  c.scene_bounds = {box.min_x, box.min_y, box.max_x, box.max_y};
  return c;
}

std::span<const std::byte> staging_bytes(const GpuRayTracer& t) {
  if (t.staging.backend == compute::BackendKind::gpu) return gpu::buffer_contents(*t.staging.gpu);
  return {compute::host_bytes(t.staging), compute::byte_size(t.staging)};
}

// Unlike the fluid pass, this submits and waits in the same call, so on success the staging array
// is ready to read.
Status record_and_run(GpuRayTracer& t, uint32_t particles, uint32_t rays, uint32_t blocks) {
  Result<compute::ComputePass> pass = compute::begin_pass(t.backend, "");
  if (!pass.ok()) return std::move(pass).take_error();
  std::array<compute::KernelArg, 7> args;
  for (uint32_t b = 0; b < 7; ++b) args[b] = {{0, b, BINDINGS[b]}, &t.buffers[b]};
  // Clear visits every bucket, including those left from larger earlier scenes; build runs per
  // particle and trace per ray.
  const uint32_t invocations[3] = {t.buckets, particles, rays};
  for (std::size_t e = 0; e < 3; ++e) {
    if (Status s = compute::launch(*pass, t.pipelines[e], compute::workgroups(workgroups_for(invocations[e])),
                                   args);
        !s.ok()) {
      return s;
    }
  }
  compute::copy_array(*pass, t.buffers[METADATA], 0, t.staging, 0, rays);
  // Segments go directly after the `rays` metadata elements in use, not after the full ray
  // capacity. `dispatch_gpu_rays` reads them from the same offset.
  if (blocks > 0) compute::copy_array(*pass, t.buffers[SEGMENTS], 0, t.staging, rays, blocks);
  if (!pass->recording) return ok_status();
  if (Status s = gpu::submit(*pass->recording); !s.ok()) return s;
  // Stays true when the wait fails, so later dispatches are refused and do not overwrite buffers
  // the device may still be using.
  t.pending = true;
  if (Status s = gpu::wait_for(*pass->recording, t.read_limit); !s.ok()) {
    keep_late_work(t.late, std::move(pass->recording));
    return s;
  }
  t.pending = false;
  return ok_status();
}

}  // namespace

// Both tables are kept by pointer and must outlive the tracer. As with the fluid kernels, only
// validation messages added during loading count as failure.
Result<std::unique_ptr<GpuRayTracer>> create_gpu_rays(const compute::Backend& backend,
                                                      const KindTable& kinds,
                                                      const OpticsTable& optics) {
  auto t = std::make_unique<GpuRayTracer>();
  t->backend = backend;
  t->kinds = &kinds;
  t->optics = &optics;
  const int messages = validation_message_count(backend);
  for (std::size_t e = 0; e < 3; ++e) {
    Result<compute::KernelHandle> k = load_pass_kernel(backend, "light_rays", ENTRIES[e], BINDINGS);
    if (!k.ok()) return error("GPU ray shader: " + k.error());
    t->pipelines[e] = std::move(*k);
  }
  if (const int added = validation_message_count(backend) - messages; added > 0) {
    return error("GPU ray shader: the validation layer reported " + std::to_string(added) +
                 " messages");
  }
  return t;
}

// Traces at most `MAX_RAYS_PER_SUBSTEP` requests; later ones are ignored and get no target. `out`
// is emptied first and filled only after the work has succeeded, so an error leaves it empty.
Status dispatch_gpu_rays(GpuRayTracer& t, std::span<const Particle> particles,
                         std::span<const RayRequest> requests, const WorldBounds& bounds,
                         bool paths_on, RayTraceResults& out) {
  out.targets.clear();
  out.segments.clear();
  const uint32_t n = static_cast<uint32_t>(std::min(requests.size(), MAX_RAYS_PER_SUBSTEP));
  // These checks come before the empty-request return, so even an empty call reports a pending or
  // dropped tracer.
  if (t.pending) return error("GPU ray dispatch is already pending");
  if (t.dropped) return error("GPU ray tracer was dropped");
  if (n == 0) return ok_status();
  const KindTable& kinds = *t.kinds;
  const float cell = ray_cell_size(kinds);
  const SceneBox box = ray_scene_box(particles, cell);

  t.particle_records.clear();
  std::string_view last_kind;
  uint32_t kind = 0;
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const Particle& p = particles[i];
    if (i == 0 || p.kind.data() != last_kind.data() || p.kind.size() != last_kind.size()) {
      last_kind = p.kind;
      kind = kind_index(kinds, p.kind);
    }
    const KindOptics& o = t.optics->kinds[kind];
    // Transparent particles are not uploaded, so a record's position is not its particle index;
    // `sample_index` carries the original one.
    if (o.transparent) continue;
    sh::RayParticle r{};
    r.position = {p.position.x, p.position.y};
    r.radius = kinds.kinds[kind].collision_radius;
    r.absorption_chance = o.absorption_chance;
    r.cell_x = cell_coord(p.position.x, cell);
    r.cell_y = cell_coord(p.position.y, cell);
    r.sample_index = static_cast<uint32_t>(i);
    t.particle_records.push_back(r);
  }
  const uint32_t u = static_cast<uint32_t>(t.particle_records.size());
  // With nothing to hit, the results are completed on the host and no device work is recorded.
  // This also means `grow` is never called with zero particles.
  if (u == 0) {
    finish_ray_results(requests, n, bounds, paths_on, box, out);
    return ok_status();
  }
  t.ray_records.clear();
  for (uint32_t i = 0; i < n; ++i) {
    const RayRequest& q = requests[i];
    t.ray_records.push_back({{q.origin.x, q.origin.y},
                             {q.direction.x, q.direction.y},
                             static_cast<uint32_t>(q.source),
                             q.seed});
  }

  grow(t, u, n);
  // Based on the rays of this call, not on capacity, so only blocks belonging to current rays are
  // copied and read.
  const uint32_t recorded = paths_on ? recorded_blocks(n) : 0;
  const uint32_t blocks = recorded * sh::MAX_SEGMENTS;
  compute::array_write(t.backend, t.buffers[PARTICLES], 0, t.particle_records.data(), u);
  compute::array_write(t.backend, t.buffers[RAYS], 0, t.ray_records.data(), n);
  const sh::RayConfig config = make_config(t, u, n, bounds, paths_on, cell, box);
  compute::array_write(t.backend, t.buffers[CONFIG], 0, &config, 1);
  if (Status s = record_and_run(t, u, n, blocks); !s.ok()) return s;
  if (!t.injected_failure.empty()) {
    std::string e = std::move(t.injected_failure);
    t.injected_failure.clear();
    return error(e);
  }

  const std::span<const std::byte> bytes = staging_bytes(t);
  const auto* metadata = reinterpret_cast<const sh::RayMetadata*>(bytes.data());
  // With 3 rays, elements 0 to 2 are metadata and segments begin at element 3; ray `i` then owns
  // the `MAX_SEGMENTS` elements starting at `i * MAX_SEGMENTS`.
  const auto* segments = reinterpret_cast<const std::array<float, 4>*>(bytes.data()) + n;
  out.targets.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    out.targets[i] = metadata[i].target_index;
    // Every traced ray gets a target, but only the first `recorded` have segments to read.
    if (i >= recorded) continue;
    // The cap keeps a larger reported count from running into the next ray's block.
    const uint32_t count = std::min(metadata[i].segment_count, sh::MAX_SEGMENTS);
    for (uint32_t k = 0; k < count; ++k) {
      const std::array<float, 4>& s = segments[i * sh::MAX_SEGMENTS + k];
      // A segment with a non-finite coordinate is left out on its own; the ray's target and its
      // other segments remain.
      if (std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); })) {
        out.segments.push_back(s);
      }
    }
  }
  return ok_status();
}

// The zeroed capacities match the emptied buffers, and `dropped` makes subsequent dispatches
// return an error instead of using missing pipelines.
void drop_gpu_rays(GpuRayTracer& t) {
  release_finished(t.late);
  t.buffers.clear();
  t.staging = {};
  t.pipelines = {};
  t.particle_capacity = t.ray_capacity = t.buckets = 0;
  t.dropped = true;
}

// Holds a plain pointer to `t`, which must outlive the link. `e` is set only when dispatch returns
// false.
RayTracerLink gpu_ray_link(GpuRayTracer& t) {
  RayTracerLink l;
  l.state = &t;
  l.dispatch = [](void* s, std::span<const Particle> particles, std::span<const RayRequest> requests,
                  const WorldBounds& bounds, bool paths_on, RayTraceResults& out, std::string& e) {
    Status st = dispatch_gpu_rays(*static_cast<GpuRayTracer*>(s), particles, requests, bounds,
                                  paths_on, out);
    if (!st.ok()) e = st.error();
    return st.ok();
  };
  l.drop = [](void* s) { drop_gpu_rays(*static_cast<GpuRayTracer*>(s)); };
  return l;
}

}  // namespace sorvane
