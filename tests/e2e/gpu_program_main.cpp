// A test-only build of the program: the same entry, frame function and rigid-body code,
// with a GPU policy that takes the software Vulkan driver and waives the rigid bodies'
// limit test, so the GPU paths run on a machine without a GPU. "--failing-gpu-device"
// (this program's own option) hands the rigid bodies a device whose submissions fail.
#include <cstring>

#include "app/program_entry.h"
#include "support/failing_gpu_device.h"

int main(int argc, char** argv) {
  sorvane::GpuStartPolicy policy;
  policy.adapter.allow_software = true;
  policy.waive_rigid_body_limits = true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--failing-gpu-device") == 0)
      policy.rigid_body_device = &sorvane::testing::failing_gpu_device;
  return sorvane::run_program(argc, argv, policy);
}
