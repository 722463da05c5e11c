// Tarvik's embedded kernel directory: one SPIR-V module per kernel entry, named
// "<module path below the root, :: as ->-<entry>.spv", and manifest.json, sorted by name.
// Generated at build time from the kernel modules (see cmake/Kernels.cmake).
#pragma once

#include "compute/embedded_shader_dir.h"

namespace tarvik {

const sorvane::EmbeddedShaderDir& embedded_kernel_dir();

}  // namespace tarvik
