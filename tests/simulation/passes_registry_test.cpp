// The passes over the shipped tables: the light-ray smoke scene and the resolved reactions.
#include <gtest/gtest.h>

#include "simulation/light_rays.h"
#include "simulation/reaction_table.h"
#include "simulation/world.h"

namespace sorvane {
namespace {

Particle shipped(std::string_view id, float x) {
  const KindTable& kinds = registry_kind_table();
  Particle p;
  p.kind = kinds.kinds[kind_index(kinds, id)].id;
  p.position = {x, 0.0f};
  return p;
}

TEST(PassesOnShippedTables, LightRaySmokeSceneAbsorbsRays) {
  // The program's light-ray smoke check, traced on the CPU: rays leave the stone's surface
  // toward the water and bounce between the two until one absorbs them.
  const KindTable& kinds = registry_kind_table();
  const std::vector<Particle> scene = {shipped("stone", 0.0f), shipped("water", 2.0f)};
  const float start = kinds.kinds[kind_index(kinds, "stone")].collision_radius + 0.001f;
  std::vector<RayRequest> rays;
  for (uint32_t seed = 1; seed <= 32; ++seed) rays.push_back({{start, 0}, {1, 0}, 0, seed});
  const WorldBounds bounds{32.0f, 18.0f, BorderMode::wall, false, false};
  SpatialGrid grid;
  RayTraceScratch scratch;
  RayTraceResults out;
  trace_light_rays_cpu(kinds, registry_optics_table(), scene, rays, bounds, true, grid, scratch,
                       out);
  ASSERT_EQ(out.targets.size(), 32u);
  std::size_t absorbed = 0;
  for (uint32_t t : out.targets) absorbed += t != NO_RAY_TARGET ? 1 : 0;
  EXPECT_GT(absorbed, 0u);
  ASSERT_FALSE(out.segments.empty());
  const float water_radius = kinds.kinds[kind_index(kinds, "water")].collision_radius;
  EXPECT_FLOAT_EQ(out.segments[0][2], 2.0f - water_radius);
}

TEST(PassesOnShippedTables, ReactionsResolveToTheKindTablesIndices) {
  const KindTable& kinds = registry_kind_table();
  const ReactionTable& table = registry_reaction_table();
  EXPECT_EQ(table.reactions.size(), kinds.reaction_count);
  const SimReaction& decay = table.reactions[0];  // zaltrium decays into stone
  ASSERT_EQ(decay.reactants.size(), 1u);
  EXPECT_EQ(kinds.kinds[decay.reactants[0].kind].id, "zaltrium");
  ASSERT_EQ(decay.products.size(), 1u);
  EXPECT_EQ(kinds.kinds[decay.products[0]].id, "stone");
  ASSERT_TRUE(decay.interval_seconds.has_value());
  EXPECT_FALSE(decay.needs_neighbours);
  const SimReaction& replication = table.reactions[1];  // needs water nearby
  ASSERT_EQ(replication.catalysts.size(), 1u);
  EXPECT_TRUE(replication.catalysts[0].in_first[kind_index(kinds, "water")]);
  EXPECT_TRUE(replication.needs_neighbours);
  for (const SimReaction& r : table.reactions) {
    EXPECT_LE(r.reaction_distance, table.max_reaction_distance);
  }
}

}  // namespace
}  // namespace sorvane
