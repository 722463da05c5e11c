// Conversion of a host collider's shape into the 48-byte record the kernels read, with the
// vertex and index pools that shapes made of many vertices point into.
//
// Data flow: the state builders convert every collider's shape; convex polygons, polylines
// and triangle meshes append to the pools of the state being built, which become the
// state's shape_vertices and shape_indices arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>

#include "records.h"
#include "rigid2d/shape.h"

namespace tarvik {

struct ShapePools {
  std::vector<glm::vec2> vertices;
  std::vector<uint32_t> indices;
};

// Nothing for kinds without a device form (segment, triangle); a height field stops the
// program with "not yet implemented".
std::optional<tarvik_rbd_shaders2d::GpuShape> gpu_shape_from_collider(
    const sorvane::rigid2d::Shape& shape, ShapePools& pools);

}  // namespace tarvik
