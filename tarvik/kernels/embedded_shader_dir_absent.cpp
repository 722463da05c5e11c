// Builds without the kernel directory (no kernel modules configured) get an empty one:
// loading any kernel then stops with the missing-module message naming it.
#include "kernels/kernel.h"

namespace tarvik {

const ShaderDirectory& embedded_shader_dir() {
  static const ShaderDirectory dir{};
  return dir;
}

}  // namespace tarvik
