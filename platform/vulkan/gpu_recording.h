// Recording compute work: dispatches (direct or indirect) with their bind groups go into one
// command buffer; submit_and_wait hands it to the queue and waits on a fence. Every dispatch
// is followed by a barrier that makes its shader writes visible to later dispatches (as
// storage, uniform or indirect arguments), to copies and to the host, so dispatches of one
// recording see each other's results in recording order.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "gpu_buffer.h"
#include "gpu_context.h"
#include "gpu_pipeline.h"

namespace sorvane::gpu {

struct BoundBuffer {
  uint32_t group = 0;
  uint32_t binding = 0;
  BufferBindingKind kind = BufferBindingKind::storage;
  const GpuBuffer* buffer = nullptr;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;  // must not be 0
};

struct GpuRecording {
  GpuContext* context = nullptr;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> pools;
  VkFence fence = VK_NULL_HANDLE;
  bool submitted = false;
  // Pipelines and buffers the recorded commands use live at least until the GPU is done.
  std::vector<std::shared_ptr<const void>> in_use;
  GpuRecording() = default;
  GpuRecording(const GpuRecording&) = delete;
  GpuRecording& operator=(const GpuRecording&) = delete;
  ~GpuRecording();
};

Result<std::unique_ptr<GpuRecording>> begin_recording(GpuContext& c);

// Binds the pipeline, one descriptor set per group of `p` built from the entries of that
// group (in entry order), and dispatches. An empty buffer range stops the program.
Status record_dispatch(GpuRecording& r, const GpuPipeline& p, std::span<const BoundBuffer> entries,
                       uint32_t x, uint32_t y, uint32_t z);
// The same with the workgroup counts read by the GPU from three u32 at `offset` of `args`.
Status record_dispatch_indirect(GpuRecording& r, const GpuPipeline& p,
                                std::span<const BoundBuffer> entries, const GpuBuffer& args,
                                VkDeviceSize offset);

// Copies `bytes` bytes between buffers; later dispatches, copies and the host see the result.
// A range outside either buffer stops the program.
void record_copy(GpuRecording& r, const GpuBuffer& src, VkDeviceSize src_offset,
                 const GpuBuffer& dst, VkDeviceSize dst_offset, VkDeviceSize bytes);

// Keeps `object` alive until the recording has finished on the GPU.
void keep_until_done(GpuRecording& r, std::shared_ptr<const void> object);

// Ends the recording and hands it to the queue without waiting.
Status submit(GpuRecording& r);
// Whether the submitted recording has finished, without blocking.
Result<bool> poll(const GpuRecording& r);
// Blocks until the submitted recording has finished.
Status wait(GpuRecording& r);
// Blocks until the submitted recording has finished or `limit` has passed; work still
// running then is an error, so a hung device cannot freeze the caller. A recording that
// timed out may still be in use by the device: destroying it would wait for it again.
Status wait_for(GpuRecording& r, std::chrono::nanoseconds limit);
// submit, then wait.
Status submit_and_wait(GpuRecording& r);

}  // namespace sorvane::gpu
