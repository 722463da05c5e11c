// Running Tarvik's kernels on the CPU back end from tests: look a kernel up by module and
// entry, bind host vectors and single records at (set, binding), dispatch by workgroup
// count. Bindings stay pointed at the test's vectors until the next launch rebinds them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_kernel_runner.h"
#include "kernel_registry.h"
#include "records.h"

namespace tarvik_test {

using namespace tarvik_rbd_shaders2d;

// Kernels of one module bind different records at the same slot; an argument reaches only
// the bindings of its own kind (storage or uniform) and, for a uniform, of its own record
// size, so that it never lands in a sibling kernel's uniform of another record.
struct Launch {
  const sorvane::kl::KernelInfo& kernel;

  Launch(const std::string& module, const std::string& entry)
      : kernel(sorvane::kl::kernel("tarvik_rbd_shaders2d::" + module + "::" + entry)) {}

  Launch& bind_bytes(uint32_t set, uint32_t binding, bool uniform, void* data, std::size_t bytes) {
    for (const sorvane::kl::BindingInfo& b : kernel.module->bindings)
      if (b.set == set && b.binding == binding &&
          (b.kind == sorvane::kl::BindingKind::uniform) == uniform &&
          (!uniform || b.element_size == bytes))
        b.bind(b.target, data, bytes);
    return *this;
  }
  template <class T>
  Launch& bind(uint32_t set, uint32_t binding, std::vector<T>& v) {
    return bind_bytes(set, binding, false, v.data(), v.size() * sizeof(T));
  }
  // A storage buffer of one record.
  template <class T>
  Launch& bind_one(uint32_t set, uint32_t binding, T& record) {
    return bind_bytes(set, binding, false, &record, sizeof(T));
  }
  template <class T>
  Launch& uniform(uint32_t set, uint32_t binding, T& record) {
    return bind_bytes(set, binding, true, &record, sizeof(T));
  }
  Launch& run(uint32_t groups_x, uint32_t groups_y = 1) {
    sorvane::kl::run_workgroups(kernel, {groups_x, groups_y, 1});
    return *this;
  }
};

inline GpuPose pose(float x, float y, float angle = 0.0f) {
  GpuPose p;
  p.rotation = {std::cos(angle), std::sin(angle)};
  p.translation = {x, y};
  return p;
}

inline float tag_bits(uint32_t tag) {
  float f;
  std::memcpy(&f, &tag, sizeof f);
  return f;
}

inline GpuShape ball(float r) { return {{r, 0, 0, tag_bits(SHAPE_BALL)}, {}, {}}; }
inline GpuShape cuboid(float hx, float hy) { return {{hx, hy, 0, tag_bits(SHAPE_CUBOID)}, {}, {}}; }
inline GpuShape capsule(glm::vec2 a, glm::vec2 b, float r) {
  return {{a.x, a.y, 0, tag_bits(SHAPE_CAPSULE)}, {b.x, b.y, 0, r}, {}};
}
// Vertices at slots first .. end-1 of the shared vertex buffer, counter-clockwise.
inline GpuShape convex_polygon(uint32_t first, uint32_t end) {
  float f, e;
  std::memcpy(&f, &first, sizeof f);
  std::memcpy(&e, &end, sizeof e);
  return {{f, e, 0, tag_bits(SHAPE_CONVEX_POLYGON)}, {}, {}};
}

inline GpuSimParams default_params() {
  GpuSimParams p{};
  p.dt = 1.0f / 240.0f;
  p.contact_damping_ratio = 10.0f;
  p.contact_natural_frequency = 30.0f;
  p.fixed_contact_damping_ratio = 10.0f;
  p.fixed_contact_natural_frequency = 60.0f;
  p.joint_natural_frequency = 1e6f;
  p.joint_damping_ratio = 1.0f;
  p.warmstart_coefficient = 1.0f;
  p.length_unit = 1.0f;
  p.reserved_9 = 0.005f;
  p.max_corrective_velocity = 3.0f;
  p.prediction_distance = 0.02f;
  p.max_linear_velocity = 400.0f;
  p.iterations = 4;
  p.reserved_14 = 0.996f;
  return p;
}

}  // namespace tarvik_test
