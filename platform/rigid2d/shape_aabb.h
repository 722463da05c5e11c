// Bounding boxes of shapes: in the shape's own frame, and placed at a pose (the tight box of
// the moved shape, not the local box moved).
#pragma once

#include "rigid2d/aabb.h"
#include "rigid2d/pose.h"
#include "rigid2d/shape.h"

namespace sorvane::rigid2d {

Aabb shape_local_aabb(const Shape& shape);
Aabb shape_aabb(const Shape& shape, const Pose& pose);

}  // namespace sorvane::rigid2d
