// The program's kernel directory seen as a ShaderDirectory: lookups go to the directory the
// kernel build embeds in the executable.
#include "kernels/embedded_kernel_dir.h"
#include "kernels/kernel.h"

namespace tarvik {

const ShaderDirectory& embedded_shader_dir() {
  static const ShaderDirectory dir{
      nullptr, [](const void*, std::string_view name) -> std::optional<std::span<const std::byte>> {
        const sorvane::EmbeddedDirEntry* e = sorvane::lookup_file(embedded_kernel_dir(), name);
        if (e == nullptr) return std::nullopt;
        return e->contents;
      }};
  return dir;
}

}  // namespace tarvik
