// Sprites become vertices here, in one of two forms: a point per disc that the circle
// material shades into a smooth disc with its outline ring (one vertex and one index
// whatever the size), or a polygon fan with a ring of triangles for the outline, for when
// the material is off, could not be built, or cannot make points as large as a disc.
#pragma once

#include <cstdint>

#include "ui/circle_tables.h"
#include "ui/mesh_batch.h"
#include "ui/particle_sprites.h"

namespace sorvane {

// One vertex at the disc centre with `normal` = (radius, outline width, outline alpha,
// render detail); outline width and alpha are 0 for a sprite without outline. The material
// sizes the point from `normal`.
void append_circle_point(MeshBatch& batch, const ParticleSprite& sprite, uint8_t render_detail);

// A bound on the side of the largest point the material would make for these sprites, in
// the sprites' units: 2 (radius + outline width + 1), the outline counted when drawn; 0 for
// no sprites.
float largest_disc_point(const SpriteLayers& layers);

// A fan of polygon_sides(detail, radius) sides in the fill colour and, when outlined, a
// ring from the disc edge out by the outline width in the outline colour.
void append_circle_polygon(MeshBatch& batch, const CircleTables& tables,
                           const ParticleSprite& sprite, uint8_t render_detail);

// Every sprite of buckets 0 to 3 in order, as points or as polygons.
void append_sprite_layers(MeshBatch& batch, const CircleTables& tables, const SpriteLayers& layers,
                          bool points, uint8_t render_detail);

}  // namespace sorvane
