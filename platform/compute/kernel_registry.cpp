// Registry of the natively compiled kernels: filled by the module objects' static
// initialisers, read by lookups afterwards.
#include "kernel_registry.h"

#include <map>

#include "base/stop.h"

namespace sorvane::kl {
namespace {
// Kernels enter a name map and an order list as their constructors run, and the lookups read those
// same two containers. A kernel needs its module constructed first, and an EntryUses needs its
// kernel plus the module's bindings and shared arrays already registered, because it turns names
// into indices once. The containers hold plain pointers, so a registered kernel must stay alive at
// its address.
std::string entry_point_of(const std::string& module_path, const char* entry) {
  const std::size_t sep = module_path.find("::");
  if (sep == std::string::npos) return entry;
  // Only the first component goes: module "a::b::c" with entry "run" gives "b::c::run".
  return module_path.substr(sep + 2) + "::" + entry;
}

// A function-local static is built on first call, so static initialisers in other translation
// units can register in whatever order they run. std::less<> lets lookups take a string_view
// without building a string.
std::map<std::string, KernelInfo*, std::less<>>& by_name() {
  static std::map<std::string, KernelInfo*, std::less<>> r;
  return r;
}
std::vector<const KernelInfo*>& in_order() {
  static std::vector<const KernelInfo*> v;
  return v;
}
}  // namespace

KernelModule::KernelModule(const char* module_name) : name(module_name) {}

KernelInfo::KernelInfo(KernelModule& m, const char* entry_name, glm::uvec3 size, bool has_barriers,
                       WorkgroupRunner runner)
    : module(&m),
      name(m.name + "::" + entry_name),
      entry(entry_name),
      entry_point(entry_point_of(m.name, entry_name)),
      local_size(size),
      barriers(has_barriers),
      run_workgroup(runner) {
  m.kernels.push_back(this);
  if (!by_name().emplace(name, this).second) stop("duplicate kernel " + name);
  in_order().push_back(this);
}

SharedRegistration::SharedRegistration(KernelModule& m, const char* name, void (*clear)()) {
  m.shared_arrays.push_back({name, clear});
}

EntryUses::EntryUses(const char* kernel_name, std::initializer_list<const char*> names) {
  auto it = by_name().find(std::string_view(kernel_name));
  if (it == by_name().end()) stop(std::string("uses recorded for an undeclared kernel ") + kernel_name);
  KernelInfo& k = *it->second;
  const KernelModule& m = *k.module;
  // A name without a native variable (declared for GLSL only) has nothing to bind here.
  for (const char* name : names) {
    // The scan does not stop at a match, so several bindings sharing a name are all recorded.
    for (std::size_t i = 0; i < m.bindings.size(); ++i)
      if (m.bindings[i].name == name) k.used_bindings.push_back(static_cast<uint32_t>(i));
    for (std::size_t i = 0; i < m.shared_arrays.size(); ++i)
      if (m.shared_arrays[i].name == name) k.used_shared_arrays.push_back(static_cast<uint32_t>(i));
  }
  // Set even for an empty list, which then means "uses nothing" rather than "unknown".
  k.uses_known = true;
}

const KernelInfo* find_kernel(std::string_view full_name) {
  auto it = by_name().find(full_name);
  return it == by_name().end() ? nullptr : it->second;
}

const KernelInfo& kernel(std::string_view full_name) {
  const KernelInfo* k = find_kernel(full_name);
  if (!k) stop("kernel not linked: " + std::string(full_name));
  return *k;
}

const std::vector<const KernelInfo*>& all_kernels() { return in_order(); }

uint32_t invocations_per_workgroup(const KernelInfo& k) {
  return k.local_size.x * k.local_size.y * k.local_size.z;
}

}  // namespace sorvane::kl
