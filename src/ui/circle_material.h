// The circle material: the GL program built from the particle shader texts, with the
// locations of its three attributes and four uniforms, and the largest point the context
// can draw. Building needs the window's GL context to be current; the program then lives
// as long as that context.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace sorvane {

struct CircleMaterial {
  uint32_t program = 0;
  int32_t position = -1;  // attribute locations
  int32_t color0 = -1;
  int32_t normal = -1;
  int32_t model = -1;  // uniform locations
  int32_t projection = -1;
  int32_t viewport = -1;
  int32_t pixels_per_unit = -1;
  float max_point_size = 1.0f;  // window pixels
};

// Compiles and links the two texts. The error is the GL compiler's or linker's log (or
// what is missing), trimmed of trailing white space.
Result<CircleMaterial> build_circle_material(std::string_view vertex_text,
                                             std::string_view fragment_text);

// The embedded shader texts of the particle discs.
std::string_view particle_vertex_shader();
std::string_view particle_fragment_shader();

}  // namespace sorvane
