// What the native build of the kernel modules registers at static-initialisation time:
// each module with its bindings and shared arrays, each kernel with its full name
// ("<module>::<entry>", also its SPIR-V entry point), local size and workgroup runner.
// The CPU back end binds host buffers through a module's bindings and runs a kernel's
// workgroups through its runner; look kernels up lazily, never from another static
// initialiser (registration order between translation units is unspecified).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

namespace sorvane::kl {

// Kind of one binding; the values are the byte the layout tables store.
enum class BindingKind : uint8_t { storage = 0, storage_read_only = 1, uniform = 2 };

struct KernelInfo;

struct BindingInfo {
  std::string name;
  uint32_t set = 0;
  uint32_t binding = 0;
  BindingKind kind = BindingKind::storage;
  std::size_t element_size = 0;  // element of a storage array, or the whole uniform record
  void* target = nullptr;
  // Points the module's array (or copies the uniform) at `bytes` bytes of host memory.
  void (*bind)(void* target, void* data, std::size_t bytes) = nullptr;
};

struct SharedArrayInfo {
  std::string name;
  void (*clear)() = nullptr;  // zeroes the calling thread's instance
};

struct KernelModule {
  std::string name;
  std::vector<BindingInfo> bindings;
  std::vector<SharedArrayInfo> shared_arrays;
  std::vector<const KernelInfo*> kernels;
  explicit KernelModule(const char* module_name);
  KernelModule(const KernelModule&) = delete;
  KernelModule& operator=(const KernelModule&) = delete;
};

using WorkgroupRunner = void (*)(const KernelInfo&, glm::uvec3 workgroup, glm::uvec3 num_workgroups);

struct KernelInfo {
  const KernelModule* module;
  std::string name;  // "<module>::<entry>", the full C++ path
  std::string entry;
  // The SPIR-V entry point: the module path below its first component (the kernel
  // library's root), "::" and the entry; the entry alone for a one-component path.
  std::string entry_point;
  glm::uvec3 local_size;
  bool barriers;  // run under the coroutine runner
  WorkgroupRunner run_workgroup;
  KernelInfo(KernelModule& m, const char* entry_name, glm::uvec3 size, bool has_barriers,
             WorkgroupRunner runner);
  KernelInfo(const KernelInfo&) = delete;
  KernelInfo& operator=(const KernelInfo&) = delete;
};

struct SharedRegistration {
  SharedRegistration(KernelModule& m, const char* name, void (*clear)());
};

// nullptr when no linked module declares the kernel.
const KernelInfo* find_kernel(std::string_view full_name);
// Stops the program naming the kernel when it is missing.
const KernelInfo& kernel(std::string_view full_name);
// Every registered kernel, in registration order.
const std::vector<const KernelInfo*>& all_kernels();

uint32_t invocations_per_workgroup(const KernelInfo& k);

}  // namespace sorvane::kl
