// Launches on the two back ends, and kernel loading.
#include "kernel_launch.h"

#include <algorithm>
#include <cstring>

#include "base/stop.h"
#include "cpu_kernel_runner.h"
#include "gpu_pipeline.h"
#include "gpu_recording.h"

namespace sorvane::compute {

// Defaulted out of line, so the code that moves or destroys a pass, along with the recording it
// owns, is compiled here and not in each includer.
ComputePass::ComputePass() = default;
ComputePass::ComputePass(ComputePass&&) noexcept = default;
ComputePass& ComputePass::operator=(ComputePass&&) noexcept = default;
ComputePass::~ComputePass() = default;

// Turns the flat slot list into one binding list per group, where a group's number is its index in
// the outer vector.
Result<std::shared_ptr<gpu::GpuPipeline>> create_pipeline(gpu::GpuContext& c,
                                                          std::span<const std::byte> spirv,
                                                          std::string_view entry_point,
                                                          std::span<const LayoutSlot> slots) {
  // One more than the highest group in use, so gaps become empty groups: slots in groups 0 and 2
  // give three lists, with list 1 empty. No slots give no groups.
  uint32_t groups = 0;
  for (const LayoutSlot& s : slots) groups = std::max(groups, s.group + 1);
  std::vector<std::vector<gpu::LayoutBinding>> layout(groups);
  // The kind is cast by number, so the two kind enums must keep equal values for equal meanings.
  for (const LayoutSlot& s : slots)
    layout[s.group].push_back({s.binding, static_cast<gpu::BufferBindingKind>(s.kind)});
  // Callers may pass slots in any order; each group ends up ascending by binding.
  for (auto& g : layout)
    std::stable_sort(g.begin(), g.end(), [](const gpu::LayoutBinding& x, const gpu::LayoutBinding& y) {
      return x.binding < y.binding;
    });
  return gpu::create_compute_pipeline(c, spirv, entry_point, layout);
}

// The handle keeps a pointer to `native`, which must therefore outlive it. The SPIR-V and the
// slots are used only on the GPU back end.
Result<KernelHandle> load_kernel(const Backend& b, const kl::KernelInfo& native,
                                 std::span<const std::byte> spirv, std::span<const LayoutSlot> slots) {
  KernelHandle k;
  k.native = &native;
  k.local_size = native.local_size;
  // The pipeline stays empty here, which is how launch_gpu recognises a kernel that was not loaded
  // for the GPU.
  if (b.kind == BackendKind::cpu) return k;
  Result<std::shared_ptr<gpu::GpuPipeline>> p = create_pipeline(*b.gpu, spirv, native.entry_point, slots);
  if (!p.ok()) return std::move(p).take_error();
  k.pipeline = std::move(*p);
  return k;
}

// Only a GPU pass gets a recording; on the CPU, launches and copies act directly on host memory.
Result<ComputePass> begin_pass(const Backend& b, std::string label) {
  ComputePass pass;
  pass.backend = b;
  pass.label = std::move(label);
  if (b.kind == BackendKind::gpu) {
    Result<std::unique_ptr<gpu::GpuRecording>> r = gpu::begin_recording(*b.gpu);
    if (!r.ok()) return std::move(r).take_error();
    pass.recording = std::move(*r);
  }
  return pass;
}

// Submits what the pass has recorded. The recording is dropped even when submission fails, so a
// GPU pass is ended once and takes no launches or copies afterwards.
Status end_pass(ComputePass& pass) {
  if (pass.backend.kind == BackendKind::cpu) return ok_status();
  Status s = gpu::submit_and_wait(*pass.recording);
  pass.recording.reset();
  return s;
}

namespace {
// Bad arguments stop the program here, so the returned status is always ok.
Status launch_cpu(const KernelHandle& k, const DispatchSize& size, std::span<const KernelArg> args) {
  if (k.native == nullptr) stop("kernel has no native form for the CPU back end");
  // Taken as workgroup counts unless the form says threads or indirect.
  glm::uvec3 counts = size.counts;
  if (size.form == DispatchForm::threads) {
    counts = kl::workgroups_for_threads(k.local_size, size.counts);
  } else if (size.form == DispatchForm::indirect) {
    const DeviceArray& a = *size.indirect;
    if (a.backend != BackendKind::cpu) stop("cannot unwrap a buffer on backends other than CPU");
    if (byte_size(a) < sizeof(DispatchIndirectArgs))
      stop("indirect dispatch arguments: index out of bounds: the array has " +
           std::to_string(byte_size(a)) + " bytes, a DispatchIndirectArgs record needs 12");
    DispatchIndirectArgs d;
    std::memcpy(&d, host_bytes(a), sizeof d);  // read now: earlier launches may have written it
    counts = {d.x, d.y, d.z};
  }
  // Arrays are bound whole, before any workgroup runs. An empty one is refused only at a uniform
  // slot, since a uniform is read as one full record.
  for (const KernelArg& arg : args) {
    const DeviceArray& a = *arg.array;
    if (a.backend != BackendKind::cpu) stop("cannot unwrap a buffer on backends other than CPU");
    if (arg.slot.kind == kl::BindingKind::uniform && byte_size(a) == 0)
      stop("empty uniform buffer at binding " + std::to_string(arg.slot.group) + "." +
           std::to_string(arg.slot.binding));
    // The kernel sees the records through the variables its entry uses at this slot; the
    // arrays stay owned by the caller.
    kl::bind(*k.native, arg.slot.group, arg.slot.binding, const_cast<std::byte*>(host_bytes(a)),
             byte_size(a));
  }
  kl::run_workgroups(*k.native, counts);
  return ok_status();
}

// Adds the dispatch to the pass's recording; end_pass submits it.
Status launch_gpu(ComputePass& pass, const KernelHandle& k, const DispatchSize& size,
                  std::span<const KernelArg> args) {
  if (!k.pipeline) stop("Mismatched pass/function backend types");
  std::vector<gpu::BoundBuffer> entries;
  entries.reserve(args.size());
  for (const KernelArg& arg : args) {
    const DeviceArray& a = *arg.array;
    if (a.backend != BackendKind::gpu)
      stop(arg.slot.kind == kl::BindingKind::storage
               ? "Invalid mutable buffer slice/dispatch type combination"
               : "Invalid buffer slice/dispatch type combination");
    // The entry below carries only a raw pointer, so the recording is also given the shared one,
    // as the caller may drop the array before end_pass.
    gpu::keep_until_done(*pass.recording, a.gpu);
    entries.push_back({arg.slot.group, arg.slot.binding,
                       static_cast<gpu::BufferBindingKind>(arg.slot.kind), a.gpu.get(), 0,
                       byte_size(a)});
  }
  gpu::keep_until_done(*pass.recording, k.pipeline);
  // These counts are in a device buffer and are not read here, so the zero test below covers only
  // the direct forms.
  if (size.form == DispatchForm::indirect) {
    if (size.indirect->backend != BackendKind::gpu) stop("Invalid buffer type for WebGpu dispatch");
    gpu::keep_until_done(*pass.recording, size.indirect->gpu);
    return gpu::record_dispatch_indirect(*pass.recording, *k.pipeline, entries,
                                         *size.indirect->gpu, 0);
  }
  glm::uvec3 counts = size.form == DispatchForm::threads
                          ? kl::workgroups_for_threads(k.local_size, size.counts)
                          : size.counts;
  // A zero in any dimension, such as {8, 0, 1}, means no work: nothing is dispatched and the
  // launch succeeds.
  if (counts.x == 0 || counts.y == 0 || counts.z == 0) return ok_status();
  return gpu::record_dispatch(*pass.recording, *k.pipeline, entries, counts.x, counts.y, counts.z);
}
}  // namespace

// Copies `count` records between arrays of the pass's own back end: at once on the CPU, recorded
// among the pass's launches on the GPU.
void copy_array(ComputePass& pass, const DeviceArray& src, uint32_t src_first, DeviceArray& dst,
                uint32_t dst_first, uint32_t count) {
  if (src.backend != pass.backend.kind || dst.backend != pass.backend.kind)
    stop("Invalid backend/buffer type pair");
  if (src.element_size != dst.element_size) stop("copy between arrays of different records");
  // Summed in 64 bits, because first 4294967295 plus count 2 would wrap to 1 in 32 bits and pass
  // the test.
  if (uint64_t{src_first} + count > element_count(src) ||
      uint64_t{dst_first} + count > element_count(dst))
    stop("array copy past the end of an array");
  // Offsets are in bytes: record 10 of 12-byte records starts at 120.
  const std::size_t from = static_cast<std::size_t>(src_first) * src.element_size;
  const std::size_t to = static_cast<std::size_t>(dst_first) * dst.element_size;
  const std::size_t bytes = static_cast<std::size_t>(count) * src.element_size;
  if (pass.backend.kind == BackendKind::cpu) {
    // memmove, because source and destination may be overlapping ranges of one array. An empty
    // host block has a null pointer, hence the size test.
    if (bytes != 0) std::memmove(host_bytes(dst) + to, host_bytes(src) + from, bytes);
    return;
  }
  gpu::keep_until_done(*pass.recording, src.gpu);
  gpu::keep_until_done(*pass.recording, dst.gpu);
  gpu::record_copy(*pass.recording, *src.gpu, from, *dst.gpu, to, bytes);
}

// The pass's back end decides the path; each path then checks that the kernel and arrays match it.
Status launch(ComputePass& pass, const KernelHandle& k, const DispatchSize& size,
              std::span<const KernelArg> args) {
  if (pass.backend.kind == BackendKind::cpu) return launch_cpu(k, size, args);
  return launch_gpu(pass, k, size, args);
}

}  // namespace sorvane::compute
