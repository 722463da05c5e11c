// Buffer creation on host-visible coherent memory (all the software driver has, and enough
// for the sizes the kernels use).
#include "gpu_buffer.h"

#include <cstring>
#include <string>

#include "base/stop.h"

namespace sorvane::gpu {

// Also runs for a half-built buffer when create_buffer returns early, hence the test of each
// handle. It reads context->device, so the context must outlive its buffers. Freeing the memory
// also ends the mapping, so no unmap is needed.
GpuBuffer::~GpuBuffer() {
  if (context == nullptr) return;
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(context->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(context->device, memory, nullptr);
}

Result<std::shared_ptr<GpuBuffer>> create_buffer(GpuContext& c, VkDeviceSize bytes) {
  auto b = std::make_shared<GpuBuffer>();
  b->context = &c;
  b->size = bytes == 0 ? 4 : bytes;
  // A context that knows its granted limits refuses larger buffers here rather than let the
  // driver fail (or worse) later.
  if (c.limits.max_buffer_size != 0 && b->size > c.limits.max_buffer_size)
    return error("a GPU buffer of " + std::to_string(b->size) + " bytes is larger than the device allows (" +
                 std::to_string(c.limits.max_buffer_size) + ")");
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = b->size;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
             VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
             VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (VkResult r = vkCreateBuffer(c.device, &bi, nullptr, &b->buffer); r != VK_SUCCESS)
    return error("vkCreateBuffer failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(c.device, b->buffer, &req);
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(c.physical, &mp);
  const VkMemoryPropertyFlags want =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  uint32_t type = ~0u;
  // Bit i of memoryTypeBits says whether memory type i may back this buffer. With bits 0110 only
  // types 1 and 2 qualify, and the first with both wanted properties wins. Coherent memory spares
  // write_buffer and buffer_contents any flush or invalidate.
  for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
    if ((req.memoryTypeBits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) {
      type = i;
      break;
    }
  if (type == ~0u) return error("no host-visible coherent memory for a buffer");
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The driver may need more than the requested size, so its own figure is allocated.
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = type;
  if (VkResult r = vkAllocateMemory(c.device, &ai, nullptr, &b->memory); r != VK_SUCCESS)
    return error("vkAllocateMemory failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
  if (VkResult r = vkBindBufferMemory(c.device, b->buffer, b->memory, 0); r != VK_SUCCESS)
    return error("vkBindBufferMemory failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
  void* mapped = nullptr;
  if (VkResult r = vkMapMemory(c.device, b->memory, 0, VK_WHOLE_SIZE, 0, &mapped); r != VK_SUCCESS)
    return error("vkMapMemory failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
  b->mapped = static_cast<std::byte*>(mapped);
  // Fresh device memory has undefined contents; this clears the buffer's size, not any padding the
  // driver added.
  std::memset(b->mapped, 0, b->size);
  return b;
}

// A write may end exactly at b.size: in a 16-byte buffer, 8 bytes fit at offset 8 but not at
// offset 12.
void write_buffer(GpuBuffer& b, VkDeviceSize offset, std::span<const std::byte> data) {
  if (offset + data.size() > b.size) stop("GPU buffer write past the end of the buffer");
  if (!data.empty()) std::memcpy(b.mapped + offset, data.data(), data.size());
}

// A view into the mapping, not a copy: it shows later writes and is valid only while the buffer
// lives. After a zero-byte request it spans 4 bytes.
std::span<const std::byte> buffer_contents(const GpuBuffer& b) { return {b.mapped, b.size}; }

}  // namespace sorvane::gpu
