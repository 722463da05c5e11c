// The whole program behind main(): the window size from the arguments, the window with its
// icons, and the frame loop until the window closes. The program passes its own GPU policy;
// a test program links the same entry with another one.
#pragma once

#include "app/gpu_start_policy.h"

namespace sorvane {

int run_program(int argc, char** argv, const GpuStartPolicy& gpu_policy);

}  // namespace sorvane
