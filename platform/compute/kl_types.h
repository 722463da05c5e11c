// Records shared by host code and kernels: namespaces and layout checks, valid as GLSL 4.60
// and as C++20. A records header includes this file and declares plain structs that both
// languages read alike; GLSL lays them out with layout(scalar), and the C++ side checks
// every size and offset against that packing at compile time.
#ifndef SORVANE_KL_TYPES_H
#define SORVANE_KL_TYPES_H

#ifndef __cplusplus  // ------------------------------------------------------------ GLSL
#define BEGIN_NAMESPACE(ns)
#define END_NAMESPACE
#define USING_NAMESPACE(ns)
#define LAYOUT_SIZE(T, bytes)
#define LAYOUT_OFFSET(T, member, bytes)

#else  // ---------------------------------------------------------------------------- C++
#include <cstddef>
#include <glm/glm.hpp>

namespace sorvane::kl::lang {
using namespace glm;  // vec2, uvec3, mat2, min, max, dot, lessThan, ...
using uint = glm::uint;
}  // namespace sorvane::kl::lang

#define BEGIN_NAMESPACE(ns) \
  namespace ns {            \
  using namespace ::sorvane::kl::lang;
#define END_NAMESPACE }
#define USING_NAMESPACE(ns) using namespace ns;
#define LAYOUT_SIZE(T, bytes) \
  static_assert(sizeof(T) == (bytes), #T ": size differs from the scalar layout");
#define LAYOUT_OFFSET(T, member, bytes) \
  static_assert(offsetof(T, member) == (bytes), #T "." #member ": offset differs from the scalar layout");

// The shared byte format needs glm without padding, alignment tricks or SIMD members.
static_assert(sizeof(glm::vec3) == 12 && alignof(glm::vec3) == 4, "glm vec3 must be packed");
static_assert(sizeof(glm::mat2) == 16, "glm mat2 must be two vec2 columns");
#endif
#endif
