// Shader module, set layouts, pipeline layout and compute pipeline; on any failure what was
// made so far is released by the pipeline record's destructor.
#include "gpu_pipeline.h"

#include <cstring>

namespace sorvane::gpu {
namespace {
// Vulkan has no separate descriptor type for read-only storage, so both storage kinds give the
// same one.
VkDescriptorType descriptor_type(BufferBindingKind k) {
  return k == BufferBindingKind::uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                         : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}
Error vk_error(const char* what, VkResult r) {
  return error(std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
}
}  // namespace

// Also cleans up after a failed create_compute_pipeline, where later handles are still null. The
// context must outlive the pipeline, because its device is needed for each call here.
GpuPipeline::~GpuPipeline() {
  if (context == nullptr) return;
  VkDevice d = context->device;
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(d, pipeline, nullptr);
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(d, layout, nullptr);
  for (VkDescriptorSetLayout l : set_layouts) vkDestroyDescriptorSetLayout(d, l, nullptr);
  if (module != VK_NULL_HANDLE) vkDestroyShaderModule(d, module, nullptr);
}

Result<std::shared_ptr<GpuPipeline>> create_compute_pipeline(
    GpuContext& c, std::span<const std::byte> spirv, std::string_view entry_point,
    const std::vector<std::vector<LayoutBinding>>& groups) {
  // Stays 0 for input shorter than 4 bytes, so an empty span is refused by the magic test. The
  // bytes are compared in the host's order, so a module stored in the opposite byte order is
  // refused as well.
  uint32_t magic = 0;
  if (spirv.size() >= 4) std::memcpy(&magic, spirv.data(), 4);
  // Kernels and shaders are compiled to SPIR-V when the program is built; this layer has no
  // shader-text compiler.
  if (magic != 0x07230203u) return error("not a SPIR-V module (shader text is not supported)");
  // SPIR-V is a stream of 32-bit words: 4096 bytes make 1024 words, while 4098 bytes leave 2 over
  // and are refused. This also guarantees that the copy below exactly fills words.
  if (spirv.size() % 4 != 0) return error("SPIR-V module of bad size");
  auto p = std::make_shared<GpuPipeline>();
  p->context = &c;
  // A string_view need not end in a zero byte, but pName below must, so the pipeline keeps its own
  // string.
  p->entry_point = std::string(entry_point);
  std::vector<uint32_t> words(spirv.size() / 4);
  std::memcpy(words.data(), spirv.data(), spirv.size());
  VkShaderModuleCreateInfo smi{};
  smi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Counted in bytes, although pCode points to words.
  smi.codeSize = spirv.size();
  smi.pCode = words.data();
  if (VkResult r = vkCreateShaderModule(c.device, &smi, nullptr, &p->module); r != VK_SUCCESS)
    return vk_error("vkCreateShaderModule", r);

  // The position in groups becomes the descriptor set number, so an empty group still needs its
  // layout: without it, in {a}, {}, {b} the last group would move from set 2 to set 1.
  for (const std::vector<LayoutBinding>& group : groups) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const LayoutBinding& b : group) {
      VkDescriptorSetLayoutBinding x{};
      x.binding = b.binding;
      x.descriptorType = descriptor_type(b.kind);
      x.descriptorCount = 1;
      x.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
      bindings.push_back(x);
    }
    VkDescriptorSetLayoutCreateInfo dli{};
    dli.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dli.bindingCount = static_cast<uint32_t>(bindings.size());
    dli.pBindings = bindings.data();
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (VkResult r = vkCreateDescriptorSetLayout(c.device, &dli, nullptr, &l); r != VK_SUCCESS)
      return vk_error("vkCreateDescriptorSetLayout", r);
    // Stored only after success, so the destructor sees just layouts that exist, including when a
    // later group fails.
    p->set_layouts.push_back(l);
  }
  VkPipelineLayoutCreateInfo pli{};
  pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pli.setLayoutCount = static_cast<uint32_t>(p->set_layouts.size());
  pli.pSetLayouts = p->set_layouts.data();
  if (VkResult r = vkCreatePipelineLayout(c.device, &pli, nullptr, &p->layout); r != VK_SUCCESS)
    return vk_error("vkCreatePipelineLayout", r);

  VkComputePipelineCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpi.stage.module = p->module;
  cpi.stage.pName = p->entry_point.c_str();
  cpi.layout = p->layout;
  // Uses no pipeline cache and requests one pipeline. On failure p is dropped, which releases the
  // module and the layouts.
  if (VkResult r = vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &cpi, nullptr, &p->pipeline);
      r != VK_SUCCESS)
    return vk_error("vkCreateComputePipelines", r);
  return p;
}

}  // namespace sorvane::gpu
