// Loading the kernels of a GPU pass on a compute back end: the natively compiled entry for
// the CPU back end, and on the GPU back end a pipeline over the entry's embedded SPIR-V
// whose layout holds every binding of the pass (one bind-group layout shared in shape by
// all of the pass's entries).
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "compute/kernel_launch.h"

namespace sorvane {

// `module` and `entry` as in "fluid" and "forces"; `bindings` kinds of bindings 0, 1, ...
// of group 0.
Result<compute::KernelHandle> load_pass_kernel(const compute::Backend& backend,
                                               std::string_view module, std::string_view entry,
                                               std::span<const kl::BindingKind> bindings);

// Validation messages the back end's device has reported so far (0 on the CPU back end).
int validation_message_count(const compute::Backend& backend);

}  // namespace sorvane
