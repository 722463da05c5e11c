// Small hand-written tables for registry tests: three kinds (a solid, a liquid, a gas) in
// two categories, no bond rules and no reactions unless a test adds them.
#pragma once

#include <stdexcept>
#include <string>

#include "particle_data/particle_registry.h"

namespace sorvane::test {

// One particles.json row: a valid kind with the given id, category and behaviour record;
// `extra` is spliced in as further members (keys the base row leaves out).
inline std::string kind_row(const std::string& id, const std::string& category = "solid",
                            const std::string& behavior = "{}", const std::string& extra = "",
                            bool visible = true) {
  return "{\"id\": \"" + id + "\", \"name\": \"" + id + "\", \"category\": \"" + category +
         "\", \"tool_visible\": " + (visible ? "true" : "false") +
         ", \"color\": [1, 1, 1, 1], \"render_layer\": 0, "
         "\"behavior\": " + behavior + ", \"mass\": 1, \"temperature_conductance\": 1, "
         "\"size\": {\"collision_radius\": 0.5, \"visual_radius\": 0.5}" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

inline std::string gas_row(const std::string& id) {
  return kind_row(id, "liquid", R"({"fluid": true, "gas": true})",
                  R"("repulsion": {"distance": 2}, )"
                  R"("gas_behavior": {"near_distance": 0.5, "mid_distance": 1})");
}

struct Tables {
  std::string particles = "[" + kind_row("rock") + ",\n" +
                          kind_row("mud", "liquid", R"({"fluid": true})") + ",\n" + gas_row("fog") +
                          "]";
  std::string categories =
      R"([{"id": "solid", "name": "SOLID", "color": [0, 0, 0, 1], "order": 2},
          {"id": "liquid", "name": "LIQUID", "color": [0, 0, 1, 1], "order": 0}])";
  std::string bonds = "[]";
  std::string reactions = "[]";

  RegistryTexts texts() const { return RegistryTexts{particles, categories, bonds, reactions}; }
};

inline ParticleRegistry load_ok(const Tables& t) {
  Result<ParticleRegistry> r = load_registry(t.texts());
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

}  // namespace sorvane::test
