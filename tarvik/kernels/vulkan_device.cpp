// GPU operations over the Vulkan layer; see vulkan_device.h.
#include "kernels/vulkan_device.h"

#include <algorithm>
#include <vector>

#include "gpu_buffer.h"
#include "gpu_context.h"
#include "gpu_pipeline.h"
#include "gpu_recording.h"
#include "kernels/kernel_args.h"

namespace tarvik {

namespace {

namespace gpu = sorvane::gpu;

// Backs the device table with the typed Vulkan layer; the context, recording and read-back token
// travel through the table as void pointers and are cast back here unchecked. A blocking run goes
// begin_recording, then dispatch calls, then submit, which waits. A read-back has a recording of
// its own: start_readback submits it without waiting and returns it as the token that
// poll_readback asks about.
gpu::GpuContext& ctx(void* c) { return *static_cast<gpu::GpuContext*>(c); }

sorvane::Result<GpuPipeline> create_pipeline(void* c, std::span<const uint32_t> spirv,
                                             std::string_view entry_point,
                                             const LayoutList& layouts) {
  // The position in this list is the group number, so a layout without entries still takes a
  // place: with layouts of 2, 0 and 1 entries, the last stays group 2.
  std::vector<std::vector<gpu::LayoutBinding>> groups(layouts.size());
  for (std::size_t g = 0; g < layouts.size(); ++g)
    for (const LayoutEntry& e : layouts[g])
      groups[g].push_back({e.binding, static_cast<gpu::BufferBindingKind>(e.kind)});
  sorvane::Result<std::shared_ptr<gpu::GpuPipeline>> p =
      gpu::create_compute_pipeline(ctx(c), std::as_bytes(spirv), entry_point, groups);
  if (!p.ok()) return std::move(p).take_error();
  // The Vulkan pipeline owns its set layouts: both handles share it.
  return GpuPipeline{*p, *p};
}

sorvane::Status dispatch(void*, const Dispatch& d, const uint32_t counts[3],
                         const DeviceArray* indirect) {
  auto& rec = *static_cast<gpu::GpuRecording*>(d.recording);
  std::vector<gpu::BoundBuffer> entries;
  entries.reserve(d.entries.count);
  for (uint32_t i = 0; i < d.entries.count; ++i) {
    const BoundEntry e = entry_at(d.entries, i);
    const auto* buf = static_cast<const gpu::GpuBuffer*>(e.buffer.buffer);
    // An array of no records still has a (4-byte) buffer; a bound range may not be empty.
    const uint64_t size = e.buffer.size != 0 ? e.buffer.size : buf->size;
    entries.push_back({e.group, e.binding, static_cast<gpu::BufferBindingKind>(e.kind), buf,
                       e.buffer.offset, size});
  }
  const auto& pipeline = *static_cast<const gpu::GpuPipeline*>(d.kernel->pipeline.get());
  // The indirect case comes before the zero test: its workgroup counts lie in the buffer, and
  // `counts` plays no part.
  if (indirect != nullptr) return gpu::record_dispatch_indirect(rec, pipeline, entries, *indirect->gpu, 0);
  // An empty grid, such as 4 x 0 x 1, succeeds with nothing recorded.
  if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0) return sorvane::ok_status();
  return gpu::record_dispatch(rec, pipeline, entries, counts[0], counts[1], counts[2]);
}

sorvane::Result<std::shared_ptr<void>> begin_recording(void* c) {
  sorvane::Result<std::unique_ptr<gpu::GpuRecording>> r = gpu::begin_recording(ctx(c));
  if (!r.ok()) return std::move(r).take_error();
  // The shared pointer takes over the unique pointer's typed deleter, so the recording is still
  // destroyed as a GpuRecording although the handle is void.
  return std::shared_ptr<void>(std::move(*r));
}

sorvane::Status submit(void*, void* recording) {
  return gpu::submit_and_wait(*static_cast<gpu::GpuRecording*>(recording));
}

sorvane::Result<std::shared_ptr<void>> start_readback(void* c,
                                                      std::span<const DeviceArray* const> sources,
                                                      DeviceArray& staging) {
  sorvane::Result<std::unique_ptr<gpu::GpuRecording>> r = gpu::begin_recording(ctx(c));
  if (!r.ok()) return std::move(r).take_error();
  gpu::GpuRecording& rec = **r;
  // The copy may still run when the state that owns these arrays is dropped: the recording
  // keeps them alive until it has finished.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    gpu::keep_until_done(rec, sources[i]->gpu);
    // Source i gives its first four bytes to staging byte 4 * i, so three sources fill bytes 0 to
    // 11; staging needs four bytes per source.
    gpu::record_copy(rec, *sources[i]->gpu, 0, *staging.gpu, 4 * i, 4);
  }
  gpu::keep_until_done(rec, staging.gpu);
  sorvane::Status s = gpu::submit(rec);
  if (!s.ok()) return std::move(s).take_error();
  return std::shared_ptr<void>(std::move(*r));
}

ReadbackPoll poll_readback(void*, void* token) {
  sorvane::Result<bool> done = gpu::poll(*static_cast<const gpu::GpuRecording*>(token));
  // The error's details end here; the caller sees only Failed, distinct from a copy that is still
  // running.
  if (!done.ok()) return ReadbackPoll::Failed;
  return *done ? ReadbackPoll::Arrived : ReadbackPoll::NotArrived;
}

}  // namespace

GpuDevice vulkan_gpu_device(gpu::GpuContext& context) {
  GpuDevice d;
  d.context = &context;
  d.create_pipeline = &create_pipeline;
  d.dispatch = &dispatch;
  d.begin_recording = &begin_recording;
  d.submit = &submit;
  d.start_readback = &start_readback;
  d.poll_readback = &poll_readback;
  return d;
}

}  // namespace tarvik
