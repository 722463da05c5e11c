// What the native build of the kernel modules registers at static-initialisation time:
// each module with its bindings and shared arrays, each kernel with its full name
// ("<module>::<entry>", also its SPIR-V entry point), local size, workgroup runner and the
// module variables its entry uses (found by the build in the entry's SPIR-V).
// The CPU back end binds host buffers to the variables a kernel uses and runs its
// workgroups through its runner; look kernels up lazily, never from another static
// initialiser (registration order between translation units is unspecified).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
  // Element of a storage array, or the whole record of a uniform or single-record buffer.
  std::size_t element_size = 0;
  // A uniform or a single-record buffer: the bound memory must hold one whole record.
  bool one_record = false;
  void* target = nullptr;
  // Points the module's array (or copies the record) at `bytes` bytes of host memory.
  void (*bind)(void* target, void* data, std::size_t bytes) = nullptr;
  // Writable single-record buffers only: copies the record back to the memory bound last.
  void (*write_back)(void* target) = nullptr;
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
  // Indices into module->bindings and module->shared_arrays of what the entry uses. Without
  // a record from the build (uses_known false) every variable of the module counts as used.
  bool uses_known = false;
  std::vector<uint32_t> used_bindings;
  std::vector<uint32_t> used_shared_arrays;
  KernelInfo(KernelModule& m, const char* entry_name, glm::uvec3 size, bool has_barriers,
             WorkgroupRunner runner);
  KernelInfo(const KernelInfo&) = delete;
  KernelInfo& operator=(const KernelInfo&) = delete;
};

struct SharedRegistration {
  SharedRegistration(KernelModule& m, const char* name, void (*clear)());
};

// Registered by the build after a module's declarations: the names of the module variables
// that `kernel`'s entry uses. Uses recorded for a kernel nobody declared stop the program.
struct EntryUses {
  EntryUses(const char* kernel, std::initializer_list<const char*> names);
};

// nullptr when no linked module declares the kernel.
const KernelInfo* find_kernel(std::string_view full_name);
// Stops the program naming the kernel when it is missing.
const KernelInfo& kernel(std::string_view full_name);
// Every registered kernel, in registration order.
const std::vector<const KernelInfo*>& all_kernels();

uint32_t invocations_per_workgroup(const KernelInfo& k);

}  // namespace sorvane::kl
