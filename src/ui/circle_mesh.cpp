// Both forms make room for the whole disc first, so a disc never straddles two batches.
#include "ui/circle_mesh.h"

namespace sorvane {
// Turns particle sprites into batch geometry, either as one point per disc, with its radius and
// outline packed into the vertex normal, or as a triangle fan with an optional outline ring taken
// from precomputed tables. Indices are based on the vertex count read after make_room, so that
// call has to come first.
void append_circle_point(MeshBatch& batch, const ParticleSprite& sprite, uint8_t render_detail) {
  make_room(batch, 1);
  const bool outlined = sprite.outlined != 0;
  MeshVertex v = mesh_vertex(sprite.center, color_bytes(sprite.fill));
  v.normal[0] = sprite.radius;
  v.normal[1] = outlined ? sprite.outline_width : 0.0f;
  v.normal[2] = outlined ? sprite.outline_alpha : 0.0f;
  v.normal[3] = static_cast<float>(render_detail);
  batch.indices.push_back(static_cast<uint16_t>(batch.vertices.size()));
  batch.vertices.push_back(v);
}

float largest_disc_point(const SpriteLayers& layers) {
  float largest = 0.0f;
  for (const auto& layer : layers) {
    for (const ParticleSprite& s : layer) {
      // Radius 5 with outline 2 reaches 8 with the extra unit, so the point is 16 across.
      const float reach = s.radius + (s.outlined != 0 ? s.outline_width : 0.0f) + 1.0f;
      // NaN never passes: such a sprite would draw nothing on either path.
      if (2.0f * reach > largest) largest = 2.0f * reach;
    }
  }
  return largest;
}

void append_circle_polygon(MeshBatch& batch, const CircleTables& tables,
                           const ParticleSprite& sprite, uint8_t render_detail) {
  const std::size_t n = static_cast<std::size_t>(polygon_sides(render_detail, sprite.radius));
  const bool outlined = sprite.outlined != 0;
  // Three indices per side for the fan and six more for the ring's two triangles: 12 sides need
  // 36, or 108 with an outline.
  make_room(batch, (outlined ? 9 : 3) * n);
  const auto& points = tables.circle_points[n];

  const ColorBytes fill = color_bytes(sprite.fill);
  // The table's indices count from 0 at the centre vertex, so it must be pushed before the rim
  // points.
  const uint16_t centre = static_cast<uint16_t>(batch.vertices.size());
  batch.vertices.push_back(mesh_vertex(sprite.center, fill));
  for (glm::vec2 p : points) batch.vertices.push_back(mesh_vertex(sprite.center + p * sprite.radius, fill));
  for (uint16_t i : tables.fan_indices[n]) batch.indices.push_back(static_cast<uint16_t>(centre + i));
  if (!outlined) return;

  const ColorBytes ring = color_bytes({sprite.outline_color[0], sprite.outline_color[1],
                                       sprite.outline_color[2], sprite.outline_alpha});
  const float outer = sprite.radius + sprite.outline_width;
  // The ring repeats the rim positions because its vertices carry another colour; inner and outer
  // points alternate, the order ring_indices relies on.
  const uint16_t first = static_cast<uint16_t>(batch.vertices.size());
  for (glm::vec2 p : points) {
    batch.vertices.push_back(mesh_vertex(sprite.center + p * sprite.radius, ring));
    batch.vertices.push_back(mesh_vertex(sprite.center + p * outer, ring));
  }
  for (uint16_t i : tables.ring_indices[n]) batch.indices.push_back(static_cast<uint16_t>(first + i));
}

void append_sprite_layers(MeshBatch& batch, const CircleTables& tables, const SpriteLayers& layers,
                          bool points, uint8_t render_detail) {
  // Layers are appended in array order, so later ones come after earlier ones in the batch.
  for (const auto& layer : layers) {
    if (points) {
      for (const ParticleSprite& s : layer) append_circle_point(batch, s, render_detail);
    } else {
      for (const ParticleSprite& s : layer) append_circle_polygon(batch, tables, s, render_detail);
    }
  }
}

}  // namespace sorvane
