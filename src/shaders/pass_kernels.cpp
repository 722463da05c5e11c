// Looks a pass's entry up natively and in the embedded directory, and builds its pipeline.
#include "shaders/pass_kernels.h"

#include <string>
#include <vector>

#include "gpu_context.h"
#include "shaders/pass_shader_dir.h"

namespace sorvane {

Result<compute::KernelHandle> load_pass_kernel(const compute::Backend& backend,
                                               std::string_view module, std::string_view entry,
                                               std::span<const kl::BindingKind> bindings) {
  const std::string name = "sorvane_shaders::" + std::string(module) + "::" + std::string(entry);
  const kl::KernelInfo* native = kl::find_kernel(name);
  if (native == nullptr) return error("no kernel " + name);
  std::span<const std::byte> spirv;
  if (backend.kind == compute::BackendKind::gpu) {
    const std::string file = std::string(module) + "-" + std::string(entry) + ".spv";
    const EmbeddedDirEntry* e = lookup_file(pass_shader_dir(), file);
    if (e == nullptr) return error("no SPIR-V module " + file);
    spirv = e->contents;
  }
  std::vector<compute::LayoutSlot> slots;
  for (uint32_t b = 0; b < bindings.size(); ++b) slots.push_back({0, b, bindings[b]});
  return compute::load_kernel(backend, *native, spirv, slots);
}

int validation_message_count(const compute::Backend& backend) {
  if (backend.kind != compute::BackendKind::gpu) return 0;
  return backend.gpu->validation_messages.load();
}

}  // namespace sorvane
