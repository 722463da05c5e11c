// Looks a pass's entry up natively and in the embedded directory, and builds its pipeline.
#include "shaders/pass_kernels.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gpu_context.h"
#include "gpu_recording.h"
#include "shaders/pass_shader_dir.h"

namespace sorvane {

// Resolves a pass entry to a loadable kernel, and looks after GPU recordings that outlive their
// time limit. Loading needs the native entry on both back ends and adds SPIR-V only for the GPU.
// Late recordings collect in a LateGpuWork list, which polling shrinks, either once or repeatedly
// until a deadline.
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
  // A binding's position in the span becomes its number in group 0, so the caller's order must
  // match the kernel's declarations.
  for (uint32_t b = 0; b < bindings.size(); ++b) slots.push_back({0, b, bindings[b]});
  return compute::load_kernel(backend, *native, spirv, slots);
}

LateGpuWork::~LateGpuWork() {
  release_finished(*this);
  // Never finished: destroying it would block on the device, so it stays behind.
  for (std::shared_ptr<gpu::GpuRecording>& r : recordings) {
    (void)new std::shared_ptr<gpu::GpuRecording>(std::move(r));
  }
}

void keep_late_work(LateGpuWork& late, std::unique_ptr<gpu::GpuRecording> recording) {
  late.recordings.push_back(std::move(recording));
}

void release_finished(LateGpuWork& late) {
  std::erase_if(late.recordings, [](const std::shared_ptr<gpu::GpuRecording>& r) {
    Result<bool> done = gpu::poll(*r);
    // A failed poll does not count as finished, so that recording stays in the list.
    return done.ok() && *done;
  });
}

bool settle_late_work(LateGpuWork& late, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Polling precedes the deadline test, so even a limit of zero releases work that is already
    // done.
    release_finished(late);
    if (late.recordings.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int validation_message_count(const compute::Backend& backend) {
  if (backend.kind != compute::BackendKind::gpu) return 0;
  return backend.gpu->validation_messages.load();
}

}  // namespace sorvane
