// Test fixture for running Tarvik's kernels on the CPU back end: binds host vectors to a
// kernel's (set, binding) slots and runs a dispatch, the way the step's launch code does.
//
// Kernels of one module may bind a uniform at a slot where another kernel of the module
// binds a storage array; only bindings of the argument's own kind are pointed at it, so a
// small storage array never lands in a uniform record of a sibling kernel.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "cpu_kernel_runner.h"
#include "kernel_registry.h"
#include "records.h"

namespace tarvik_test {

namespace gpu = tarvik_rbd_shaders2d;

struct KernelArg {
  uint32_t set = 0;
  uint32_t binding = 0;
  bool uniform = false;
  void* data = nullptr;
  std::size_t bytes = 0;
};

template <class T>
KernelArg storage(uint32_t binding, std::vector<T>& v, uint32_t set = 0) {
  return {set, binding, false, v.data(), v.size() * sizeof(T)};
}
// The back end copies a uniform record when it is bound; the kernel never writes it.
template <class T>
KernelArg uniform(uint32_t binding, const T& record) {
  return {0, binding, true, const_cast<T*>(&record), sizeof(T)};
}

// `path` is the kernel's module path below the library root and its entry, e.g.
// "utils::prefix_sum::gpu_add_data_grp".
inline const sorvane::kl::KernelInfo& tarvik_kernel(const std::string& path) {
  return sorvane::kl::kernel("tarvik_rbd_shaders2d::" + path);
}

inline void bind_args(const sorvane::kl::KernelInfo& k, std::initializer_list<KernelArg> args) {
  for (const KernelArg& a : args)
    for (const sorvane::kl::BindingInfo& b : k.module->bindings) {
      bool is_uniform = b.kind == sorvane::kl::BindingKind::uniform;
      if (b.set == a.set && b.binding == a.binding && is_uniform == a.uniform)
        b.bind(b.target, a.data, a.bytes);
    }
}

inline void launch(const std::string& path, std::initializer_list<KernelArg> args,
                   glm::uvec3 workgroups) {
  const sorvane::kl::KernelInfo& k = tarvik_kernel(path);
  bind_args(k, args);
  sorvane::kl::run_workgroups(k, workgroups);
}

// A way to run one kernel launch: `launch` on the CPU back end, or a GPU test's launcher
// with the same arguments, so one pipeline of launches can run on either.
using Launcher = void (*)(const std::string& path, std::initializer_list<KernelArg> args,
                          glm::uvec3 workgroups);

inline glm::uvec3 groups_for_threads(const std::string& path, uint32_t threads, uint32_t y = 1) {
  return sorvane::kl::workgroups_for_threads(tarvik_kernel(path).local_size, {threads, y, 1});
}

inline gpu::GpuStateCounts state_counts(uint32_t env_count, uint32_t capacity,
                                        uint32_t active_colliders, uint32_t active_bodies,
                                        uint32_t pair_capacity) {
  gpu::GpuStateCounts c{};
  c.env_count = env_count;
  c.capacity = capacity;
  c.active_colliders = active_colliders;
  c.active_bodies = active_bodies;
  c.pair_capacity = pair_capacity;
  return c;
}

inline gpu::GpuPose pose(float angle, glm::vec2 t) {
  return gpu::GpuPose{{std::cos(angle), std::sin(angle)}, t};
}
inline gpu::GpuPose pose_cs(float c, float s, glm::vec2 t) { return gpu::GpuPose{{c, s}, t}; }

}  // namespace tarvik_test
