// Failure reports of kernel memory accesses: they name the array, the index, the length
// and where the access happened (kernel and global invocation id).
#include "kernel_memory.h"

#include <fmt/format.h>

#include "base/stop.h"
#include "kernel_builtins.h"

namespace sorvane::kl::detail {
namespace {
std::string where() {
  const auto& s = tls_invocation;
  if (!s.kernel) return "";
  return fmt::format(" (kernel {}, global invocation id ({}, {}, {}))", s.kernel->name,
                     s.global_id.x, s.global_id.y, s.global_id.z);
}
}  // namespace

void out_of_bounds(const char* what, const char* name, uint64_t index, uint64_t length) {
  stop(fmt::format("index out of bounds: {} '{}' has length {} but the index is {}{}", what, name,
                   length, index, where()));
}

void out_of_bounds_negative(const char* what, const char* name, int64_t index, uint64_t length) {
  stop(fmt::format("index out of bounds: {} '{}' has length {} but the index is {}{}", what, name,
                   length, index, where()));
}

}  // namespace sorvane::kl::detail
