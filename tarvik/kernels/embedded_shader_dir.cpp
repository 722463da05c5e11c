// The program's kernel directory as a ShaderDirectory: the modules compiled into the
// executable by the kernel build. Until a build links that directory, lookups find nothing,
// so loading stops with the missing-module message naming the first kernel.
#include "kernels/kernel.h"

namespace tarvik {

const ShaderDirectory& embedded_shader_dir() {
  static const ShaderDirectory dir{};
  return dir;
}

}  // namespace tarvik
