// Both forms make room for the whole disc first, so a disc never straddles two batches.
#include "ui/circle_mesh.h"

namespace sorvane {
void append_circle_quad(MeshBatch& batch, const ParticleSprite& sprite, uint8_t render_detail) {
  static constexpr float CORNERS[4][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
  make_room(batch, 6);
  const bool outlined = sprite.outlined != 0;
  MeshVertex quad[4];
  quad[0] = mesh_vertex(sprite.center, color_bytes(sprite.fill));
  quad[0].normal[0] = sprite.radius;
  quad[0].normal[1] = outlined ? sprite.outline_width : 0.0f;
  quad[0].normal[2] = outlined ? sprite.outline_alpha : 0.0f;
  quad[0].normal[3] = static_cast<float>(render_detail);
  for (int k = 0; k < 4; ++k) {
    quad[k] = quad[0];
    quad[k].u = CORNERS[k][0];
    quad[k].v = CORNERS[k][1];
  }
  // One range insert per list: this runs for every particle of every frame.
  const uint16_t b = static_cast<uint16_t>(batch.vertices.size());
  const uint16_t indices[6] = {b, static_cast<uint16_t>(b + 1), static_cast<uint16_t>(b + 2),
                               b, static_cast<uint16_t>(b + 2), static_cast<uint16_t>(b + 3)};
  batch.vertices.insert(batch.vertices.end(), quad, quad + 4);
  batch.indices.insert(batch.indices.end(), indices, indices + 6);
}

void append_circle_polygon(MeshBatch& batch, const CircleTables& tables,
                           const ParticleSprite& sprite, uint8_t render_detail) {
  const std::size_t n = static_cast<std::size_t>(polygon_sides(render_detail, sprite.radius));
  const bool outlined = sprite.outlined != 0;
  make_room(batch, (outlined ? 9 : 3) * n);
  const auto& points = tables.circle_points[n];

  const ColorBytes fill = color_bytes(sprite.fill);
  const uint16_t centre = static_cast<uint16_t>(batch.vertices.size());
  batch.vertices.push_back(mesh_vertex(sprite.center, fill));
  for (glm::vec2 p : points) batch.vertices.push_back(mesh_vertex(sprite.center + p * sprite.radius, fill));
  for (uint16_t i : tables.fan_indices[n]) batch.indices.push_back(static_cast<uint16_t>(centre + i));
  if (!outlined) return;

  const ColorBytes ring = color_bytes({sprite.outline_color[0], sprite.outline_color[1],
                                       sprite.outline_color[2], sprite.outline_alpha});
  const float outer = sprite.radius + sprite.outline_width;
  const uint16_t first = static_cast<uint16_t>(batch.vertices.size());
  for (glm::vec2 p : points) {
    batch.vertices.push_back(mesh_vertex(sprite.center + p * sprite.radius, ring));
    batch.vertices.push_back(mesh_vertex(sprite.center + p * outer, ring));
  }
  for (uint16_t i : tables.ring_indices[n]) batch.indices.push_back(static_cast<uint16_t>(first + i));
}

void append_sprite_layers(MeshBatch& batch, const CircleTables& tables, const SpriteLayers& layers,
                          bool quads, uint8_t render_detail) {
  for (const auto& layer : layers) {
    if (quads) {
      for (const ParticleSprite& s : layer) append_circle_quad(batch, s, render_detail);
    } else {
      for (const ParticleSprite& s : layer) append_circle_polygon(batch, tables, s, render_detail);
    }
  }
}

}  // namespace sorvane
