// The particle drawing state the frame loop keeps across frames: the batch under
// construction, the circle tables of the polygon discs, the four sprite buckets, and the
// circle material once built. Everything is allocated at start-up and reused, so drawing
// a steady world allocates nothing. No window types here: the record sits in the
// application state, which much of the program includes.
#pragma once

#include <optional>
#include <string_view>

#include "ui/circle_material.h"
#include "ui/circle_tables.h"
#include "ui/mesh_batch.h"
#include "ui/particle_sprites.h"

namespace sorvane {

struct ParticleRenderer {
  MeshBatch mesh;
  CircleTables circles;
  SpriteLayers layers;
  std::optional<CircleMaterial> circle_material;
  bool material_tried = false;  // the material is built at most once per run
  // The texts the material is built from: the embedded particle shaders.
  std::string_view vertex_shader;
  std::string_view fragment_shader;
};

ParticleRenderer make_particle_renderer();

}  // namespace sorvane
