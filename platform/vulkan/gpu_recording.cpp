// Command buffers, descriptor sets from per-recording pools, dispatches and copies with the
// barriers after them, submission and fences.
#include "gpu_recording.h"

#include <algorithm>
#include <string>

#include "base/stop.h"

namespace sorvane::gpu {
namespace {
// The VkResult is printed as its raw number, so a failed vkCreateFence that returns
// VK_ERROR_OUT_OF_DEVICE_MEMORY reads "vkCreateFence failed (VkResult -2)".
Error vk_error(const char* what, VkResult r) {
  return error(std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
}

Result<VkDescriptorPool> new_pool(GpuContext& c) {
  // The counts are shared by the whole pool: with 128 sets they average four storage buffers and
  // one uniform buffer a set. A set may use more, and the pool then runs out of descriptors before
  // it runs out of sets.
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 512},
                                   {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 128}};
  VkDescriptorPoolCreateInfo dpi{};
  dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // The pool is created without the flag for freeing single sets, so its sets live until the
  // recording's destructor destroys the pool.
  dpi.maxSets = 128;
  dpi.poolSizeCount = 2;
  dpi.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (VkResult r = vkCreateDescriptorPool(c.device, &dpi, nullptr, &pool); r != VK_SUCCESS)
    return vk_error("vkCreateDescriptorPool", r);
  return pool;
}

// Tries the newest pool first and adds another only when that one is used up. If a recording's
// only pool has no room for the next set, attempt 0 fails, attempt 1 appends a second pool and
// allocates there, and later calls start from that second pool. Older pools are not tried again.
Result<VkDescriptorSet> allocate_set(GpuRecording& r, VkDescriptorSetLayout layout) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (r.pools.empty() || attempt == 1) {
      Result<VkDescriptorPool> pool = new_pool(*r.context);
      if (!pool.ok()) return std::move(pool).take_error();
      r.pools.push_back(*pool);
    }
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = r.pools.back();
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult res = vkAllocateDescriptorSets(r.context->device, &ai, &set);
    if (res == VK_SUCCESS) return set;
    // Only these two results mean that another pool could help; anything else is returned at once.
    if (res != VK_ERROR_OUT_OF_POOL_MEMORY && res != VK_ERROR_FRAGMENTED_POOL)
      return vk_error("vkAllocateDescriptorSets", res);
  }
  // Reached when the second attempt also ran out, for instance with a layout that needs more
  // descriptors than a whole new pool holds.
  return error("vkAllocateDescriptorSets failed in a fresh pool");
}

// A range the device cannot bind is refused before it reaches the driver, where it would be
// undefined behaviour.
Status check_binding(const GpuContext& c, const BoundBuffer& e) {
  // The offset is compared first so that the subtraction cannot wrap, and offset + size is never
  // formed because that sum could overflow. With a 256-byte buffer and offset 200, 56 bytes
  // remain, so a size of 100 is refused.
  if (e.offset > e.buffer->size || e.size > e.buffer->size - e.offset)
    return error("a GPU binding at " + std::to_string(e.group) + "." + std::to_string(e.binding) +
                 " reaches past the end of its buffer");
  const uint64_t limit = e.kind == BufferBindingKind::uniform ? c.max_uniform_binding_size
                                                              : c.limits.max_storage_buffer_binding_size;
  // A limit of 0 turns this check off.
  if (limit != 0 && e.size > limit)
    return error("a GPU binding of " + std::to_string(e.size) + " bytes at " + std::to_string(e.group) +
                 "." + std::to_string(e.binding) + " is larger than the device allows (" +
                 std::to_string(limit) + ")");
  return ok_status();
}

Status bind(GpuRecording& r, const GpuPipeline& p, std::span<const BoundBuffer> entries) {
  // All entries are checked before the first command is recorded, so a refused range leaves the
  // command buffer as it was. The null test must stay ahead of check_binding, which dereferences
  // the buffer.
  for (const BoundBuffer& e : entries) {
    if (e.size == 0 || e.buffer == nullptr) stop("empty buffer range bound to a GPU dispatch");
    if (Status s = check_binding(*r.context, e); !s.ok()) return s;
  }
  vkCmdBindPipeline(r.commands, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
  // The group number is the descriptor set number. Each layout gets a newly allocated set on every
  // dispatch, because a set that earlier recorded commands use must not be rewritten before they
  // have run.
  for (uint32_t g = 0; g < p.set_layouts.size(); ++g) {
    Result<VkDescriptorSet> set = allocate_set(r, p.set_layouts[g]);
    if (!set.ok()) return std::move(set).take_error();
    std::vector<VkDescriptorBufferInfo> infos;
    // The writes keep pointers into this vector, so it must not reallocate while it grows. Space
    // for all entries is enough for any one group.
    infos.reserve(entries.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (const BoundBuffer& e : entries) {
      if (e.group != g) continue;
      infos.push_back({e.buffer->buffer, e.offset, e.size});
      VkWriteDescriptorSet w{};
      w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      w.dstSet = *set;
      w.dstBinding = e.binding;
      w.descriptorCount = 1;
      w.descriptorType = e.kind == BufferBindingKind::uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                              : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      w.pBufferInfo = &infos.back();
      writes.push_back(w);
    }
    // The set is filled before it is bound; updating it after binding would invalidate the command
    // buffer. The call reads the infos right away, so both vectors may go at the end of the pass.
    vkUpdateDescriptorSets(r.context->device, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                           nullptr);
    vkCmdBindDescriptorSets(r.commands, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, g, 1, &*set, 0,
                            nullptr);
  }
  return ok_status();
}

// A global memory barrier covers all buffers, so nobody has to track which ones the shader wrote.
// Each access in the destination mask needs its stage in the call below: indirect arguments are
// read in the draw-indirect stage, even for compute dispatches.
void barrier_after_dispatch(VkCommandBuffer cb) {
  VkMemoryBarrier mb{};
  mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                     VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_INDIRECT_COMMAND_READ_BIT |
                     VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT |
                           VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                       0, 1, &mb, 0, nullptr, 0, nullptr);
}
}  // namespace

// Also cleans up a recording that failed halfway, since each handle is tested before use. The wait
// comes first because a command buffer and its descriptor pools must not be freed while the device
// runs them. The objects in in_use are released after this body, so they outlive the wait too.
GpuRecording::~GpuRecording() {
  if (context == nullptr) return;
  VkDevice d = context->device;
  if (fence != VK_NULL_HANDLE) {
    // A fence that was never submitted would never signal, and this unlimited wait would hang.
    if (submitted) vkWaitForFences(d, 1, &fence, VK_TRUE, UINT64_MAX);
    vkDestroyFence(d, fence, nullptr);
  }
  if (commands != VK_NULL_HANDLE) vkFreeCommandBuffers(d, context->command_pool, 1, &commands);
  for (VkDescriptorPool p : pools) vkDestroyDescriptorPool(d, p, nullptr);
}

Result<std::unique_ptr<GpuRecording>> begin_recording(GpuContext& c) {
  auto r = std::make_unique<GpuRecording>();
  // Set before anything can fail, because the destructor does nothing without a context and would
  // leave the command buffer allocated.
  r->context = &c;
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = c.command_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  if (VkResult res = vkAllocateCommandBuffers(c.device, &cai, &r->commands); res != VK_SUCCESS)
    return vk_error("vkAllocateCommandBuffers", res);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult res = vkBeginCommandBuffer(r->commands, &bi); res != VK_SUCCESS)
    return vk_error("vkBeginCommandBuffer", res);
  return r;
}

Status record_dispatch(GpuRecording& r, const GpuPipeline& p, std::span<const BoundBuffer> entries,
                       uint32_t x, uint32_t y, uint32_t z) {
  if (Status s = bind(r, p, entries); !s.ok()) return s;
  vkCmdDispatch(r.commands, x, y, z);
  barrier_after_dispatch(r.commands);
  return ok_status();
}

// The caller provides 12 readable bytes at `offset`, which Vulkan requires to be a multiple of 4.
// If a dispatch in the same recording writes them, its barrier makes the counts visible here.
Status record_dispatch_indirect(GpuRecording& r, const GpuPipeline& p,
                                std::span<const BoundBuffer> entries, const GpuBuffer& args,
                                VkDeviceSize offset) {
  if (Status s = bind(r, p, entries); !s.ok()) return s;
  vkCmdDispatchIndirect(r.commands, args.buffer, offset);
  barrier_after_dispatch(r.commands);
  return ok_status();
}

// The reference is dropped when the recording is destroyed, not when a wait returns. The record
// functions do not call this themselves, so the caller registers what they use.
void keep_until_done(GpuRecording& r, std::shared_ptr<const void> object) {
  r.in_use.push_back(std::move(object));
}

void record_copy(GpuRecording& r, const GpuBuffer& src, VkDeviceSize src_offset,
                 const GpuBuffer& dst, VkDeviceSize dst_offset, VkDeviceSize bytes) {
  // Vulkan does not allow an empty copy region. This return comes before the range check, so
  // offsets do not matter when there is nothing to copy.
  if (bytes == 0) return;
  // A copy outside either buffer is undefined behaviour on the device; callers size their
  // copies from the buffers, so this is a broken invariant.
  if (src_offset > src.size || bytes > src.size - src_offset || dst_offset > dst.size ||
      bytes > dst.size - dst_offset)
    stop("GPU copy past the end of a buffer");
  VkBufferCopy region{src_offset, dst_offset, bytes};
  vkCmdCopyBuffer(r.commands, src.buffer, dst.buffer, 1, &region);
  VkMemoryBarrier mb{};
  mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // Transfer writes are included so that a later copy into the same range lands after this one.
  mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                     VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_INDIRECT_COMMAND_READ_BIT |
                     VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                     VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(r.commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT |
                           VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                       0, 1, &mb, 0, nullptr, 0, nullptr);
}

Status submit(GpuRecording& r) {
  if (VkResult res = vkEndCommandBuffer(r.commands); res != VK_SUCCESS)
    return vk_error("vkEndCommandBuffer", res);
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (VkResult res = vkCreateFence(r.context->device, &fi, nullptr, &r.fence); res != VK_SUCCESS)
    return vk_error("vkCreateFence", res);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &r.commands;
  if (VkResult res = vkQueueSubmit(r.context->queue, 1, &si, r.fence); res != VK_SUCCESS)
    return vk_error("vkQueueSubmit", res);
  // Set only once the queue has accepted the work. After an earlier failure, poll and the waits
  // return an error and the destructor does not wait on the fence.
  r.submitted = true;
  return ok_status();
}

Result<bool> poll(const GpuRecording& r) {
  if (!r.submitted) return error("polling a recording that was not submitted");
  const VkResult res = vkGetFenceStatus(r.context->device, r.fence);
  if (res == VK_SUCCESS) return true;
  // Not ready is a normal answer here; a lost device, by contrast, comes back as an error and not
  // as false.
  if (res == VK_NOT_READY) return false;
  return vk_error("vkGetFenceStatus", res);
}

Status wait(GpuRecording& r) {
  if (!r.submitted) return error("waiting for a recording that was not submitted");
  if (VkResult res = vkWaitForFences(r.context->device, 1, &r.fence, VK_TRUE, UINT64_MAX);
      res != VK_SUCCESS)
    return vk_error("vkWaitForFences", res);
  return ok_status();
}

Status wait_for(GpuRecording& r, std::chrono::nanoseconds limit) {
  if (!r.submitted) return error("waiting for a recording that was not submitted");
  // A negative limit is raised to 0 before the cast, as -1 would otherwise become the largest
  // uint64_t and wait practically forever. With 0 the call just checks the fence and returns.
  const uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(limit.count(), 0));
  const VkResult res = vkWaitForFences(r.context->device, 1, &r.fence, VK_TRUE, ns);
  // The recording stays marked as submitted, so it can be polled or waited for again. The message
  // truncates to whole milliseconds: a limit of 1.5 ms is reported as 1 ms.
  if (res == VK_TIMEOUT)
    return error("GPU work did not finish within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                 " ms");
  if (res != VK_SUCCESS) return vk_error("vkWaitForFences", res);
  return ok_status();
}

Status submit_and_wait(GpuRecording& r) {
  if (Status s = submit(r); !s.ok()) return s;
  return wait(r);
}

}  // namespace sorvane::gpu
