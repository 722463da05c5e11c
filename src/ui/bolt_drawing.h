// Lightning bolts on the screen: every segment of a polyline as a wide faint white glow
// line with a narrow bright core over it, the main path at full stroke and the branches
// thinner and fainter. A bolt fades with its remaining life. The functions take the
// bolt's parts rather than a bolt record so that any owner of bolt data can draw it;
// they append lines to the batch of the current drawing pass.
#pragma once

#include <glm/vec2.hpp>

#include <span>
#include <vector>

#include "ui/camera.h"
#include "ui/layout.h"
#include "ui/mesh_batch.h"

namespace sorvane {

// A polyline in world units at intensity 0..1; nothing for fewer than two points.
void draw_world_polyline(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                         std::span<const glm::vec2> points, float intensity);

// The main path, then (with `lightning_detail`) each branch, at intensity life / 0.15.
void draw_lightning_bolt(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                         std::span<const glm::vec2> path,
                         std::span<const std::vector<glm::vec2>> branches, float life,
                         bool lightning_detail);

}  // namespace sorvane
