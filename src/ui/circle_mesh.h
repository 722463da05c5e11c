// Sprites become triangles here, in one of two forms: a screen-aligned quad per disc that
// the circle material shades into a smooth disc with its outline ring (four vertices and
// six indices whatever the size), or a polygon fan with a ring of triangles for the
// outline, for when the material is off or could not be built.
#pragma once

#include <cstdint>

#include "ui/circle_tables.h"
#include "ui/mesh_batch.h"
#include "ui/particle_sprites.h"

namespace sorvane {

// Four vertices at the disc centre with texture corners (-1,-1), (1,-1), (1,1), (-1,1) and
// `normal` = (radius, outline width, outline alpha, render detail); outline width and alpha
// are 0 for a sprite without outline. The material pushes the corners out in pixels.
void append_circle_quad(MeshBatch& batch, const ParticleSprite& sprite, uint8_t render_detail);

// A fan of polygon_sides(detail, radius) sides in the fill colour and, when outlined, a
// ring from the disc edge out by the outline width in the outline colour.
void append_circle_polygon(MeshBatch& batch, const CircleTables& tables,
                           const ParticleSprite& sprite, uint8_t render_detail);

// Every sprite of buckets 0 to 3 in order, as quads or as polygons.
void append_sprite_layers(MeshBatch& batch, const CircleTables& tables, const SpriteLayers& layers,
                          bool quads, uint8_t render_detail);

}  // namespace sorvane
