// The embedded SPIR-V of the simulation's GPU passes: one module per kernel entry, named
// "<module>-<entry>.spv" ("fluid-forces.spv"), and manifest.json, sorted by name.
// Generated at build time from the kernel modules of this folder.
#pragma once

#include "compute/embedded_shader_dir.h"

namespace sorvane {

const EmbeddedShaderDir& pass_shader_dir();

}  // namespace sorvane
