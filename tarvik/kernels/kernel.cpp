// Kernel loading; see kernel.h.
#include "kernels/kernel.h"

#include <cstring>
#include <string>

#include "base/stop.h"

namespace tarvik {

// Returning nothing is how the caller learns that the bytes are not SPIR-V; kernel_pipeline_create
// turns it into an error that names the entry point.
std::optional<std::vector<uint32_t>> spirv_words(std::span<const std::byte> module) {
  // Must come before the magic is read, because `byte` indexes the span without a bounds check.
  if (module.size() < 4) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<uint32_t>(module[i]); };
  // Built by shifts, so the result does not depend on the host's byte order: the bytes 03 02 23 07
  // give 0x07230203.
  const uint32_t magic = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  if (magic != 0x07230203u) return std::nullopt;
  // The division rounds down, which keeps every index in the loop below inside the module.
  std::vector<uint32_t> words(module.size() / 4);
  // The embedded modules start at no particular alignment; copy instead of casting.
  for (std::size_t w = 0; w < words.size(); ++w)
    words[w] = byte(4 * w) | (byte(4 * w + 1) << 8) | (byte(4 * w + 2) << 16) |
               (byte(4 * w + 3) << 24);
  return words;
}

sorvane::Result<Kernel> kernel_pipeline_create(const Backend& backend,
                                               std::span<const std::byte> module,
                                               std::string_view entry_point,
                                               std::span<const LayoutEntry> entries) {
  LayoutList layouts = kernel_layouts(entries);
  // The CPU back end leaves before the device and the module bytes are looked at, so neither has
  // to be valid there.
  if (backend.kind == BackendKind::cpu) return Kernel{};
  if (backend.gpu == nullptr || backend.gpu->create_pipeline == nullptr)
    return sorvane::error("the GPU device cannot create compute pipelines");
  std::optional<std::vector<uint32_t>> words = spirv_words(module);
  if (!words) return sorvane::error("kernel module is not SPIR-V: " + std::string(entry_point));
  sorvane::Result<GpuPipeline> p =
      backend.gpu->create_pipeline(backend.gpu->context, *words, entry_point, layouts);
  if (!p.ok()) return std::move(p).take_error();
  Kernel k;
  k.pipeline = std::move(p->pipeline);
  k.layouts = std::move(p->layouts);
  return k;
}

sorvane::Result<Kernel> kernel_from_embedded_spirv(const Backend& backend,
                                                   const ShaderDirectory& dir, KernelId id) {
  const KernelPipeline& k = kernel_pipeline(id);
  const std::string file = kernel_file_name(k.module_path, k.entry);
  // Stays empty when the directory has no lookup function, so a default-constructed directory ends
  // in the same stop as a missing file.
  std::optional<std::span<const std::byte>> bytes;
  if (dir.lookup != nullptr) bytes = dir.lookup(dir.context, file);
  if (!bytes) sorvane::stop("SPIR-V file not found in embedded dir: " + file);
  const std::string entry_point = kernel_entry_point(k.module_path, k.entry);
  return kernel_pipeline_create(backend, *bytes, entry_point, k.entries);
}

}  // namespace tarvik
