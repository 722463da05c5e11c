// Hands mesh batches to OpenGL inside the window library's context: one pass sets up the
// viewport, the projection of the target's current view (logical pixels under the default
// camera), alpha blending and either the circle material (points) or plain coloured triangles,
// draws every batch submitted meanwhile, and afterwards gives the window library its GL
// state back. Main thread only.
#pragma once

#include "ui/circle_material.h"
#include "ui/layout.h"
#include "ui/mesh_batch.h"

namespace sf {
class RenderTarget;
}

namespace sorvane {

struct GlMeshPass {
  sf::RenderTarget* target = nullptr;
  const CircleMaterial* material = nullptr;  // none: vertex colours only
  // Set before begin_mesh_pass for a pass of opaque colours only: it then writes its colours
  // without blending, which gives the same pixels for less of the rasteriser's work.
  bool opaque = false;
  float projection[16] = {};
};

// Makes the material current (when given) and points `batch` at the pass.
void begin_mesh_pass(GlMeshPass& pass, sf::RenderTarget& target, const CircleMaterial* material,
                     MeshBatch& batch);
// Submits what is left in `batch`, detaches it and restores the library's default state.
void end_mesh_pass(GlMeshPass& pass, MeshBatch& batch);

// Window pixels per unit of the target's current view, across.
float pixels_per_unit(const sf::RenderTarget& target);

// The target's size in logical pixels (the display scale is 1 on our windows).
LogicalScreen target_screen(const sf::RenderTarget& target);

}  // namespace sorvane
