// A small registry for drawing tests: kinds whose colours, radii, layers and phase
// changes make each drawing rule visible on its own.
#pragma once

#include <stdexcept>
#include <string>

#include "particle_data/particle_registry.h"

namespace sorvane::test {

inline std::string draw_kind(const std::string& id, const std::string& color, float visual_radius,
                             int layer = 0, bool gas = false, const std::string& phase = "") {
  std::string behavior = gas ? R"({"fluid": true, "gas": true})" : "{}";
  return "{\"id\": \"" + id + "\", \"name\": \"" + id +
         "\", \"category\": \"solid\", \"tool_visible\": true, \"color\": " + color +
         ", \"render_layer\": " + std::to_string(layer) + ", \"behavior\": " + behavior +
         ", \"mass\": 1, \"temperature_conductance\": 1, \"size\": {\"collision_radius\": 0.3, "
         "\"visual_radius\": " + std::to_string(visual_radius) + "}" +
         (gas ? R"(, "repulsion": {"distance": 2}, "gas_behavior": {"near_distance": 0.5, "mid_distance": 1})"
              : "") +
         (phase.empty() ? "" : ", \"phase\": " + phase) + "}";
}

// rock (radius 1.5), pebble (1.4), fog (a gas), water (turns to ice at or below 0 over
// a 10-degree window, to vapor at or above 100), ice, vapor, waterfall (an id that merely
// starts with "water"), slush (a 1-degree window to ice at 0), glow (render layer 7),
// moss (layer 1).
inline ParticleRegistry draw_kinds() {
  const std::string particles =
      "[" + draw_kind("rock", "[0.5, 0.25, 0.75, 1.0]", 1.5f) + "," +
      draw_kind("pebble", "[0.5, 0.5, 0.5, 1.0]", 1.4f) + "," +
      draw_kind("fog", "[0.8, 0.8, 0.8, 0.5]", 1.5f, 0, true) + "," +
      draw_kind("water", "[0.0, 0.4, 1.0, 1.0]", 1.5f, 0, false,
                R"({"transition_percent": 0.1, "transitions": [
                     {"direction": "at_or_below", "threshold": 0, "target": "ice"},
                     {"direction": "at_or_above", "threshold": 100, "target": "vapor"}]})") +
      "," + draw_kind("ice", "[1.0, 1.0, 1.0, 0.5]", 1.5f) + "," +
      draw_kind("vapor", "[0.6, 0.6, 1.0, 0.2]", 1.5f) + "," +
      draw_kind("waterfall", "[0.1, 0.1, 0.9, 1.0]", 1.5f) + "," +
      draw_kind("slush", "[0.0, 0.0, 0.0, 1.0]", 1.5f, 0, false,
                R"({"transition_percent": 0, "transitions": [
                     {"direction": "at_or_below", "threshold": 0, "target": "ice"}]})") +
      "," + draw_kind("glow", "[1.0, 1.0, 0.0, 1.0]", 1.5f, 7) + "," +
      draw_kind("moss", "[0.0, 1.0, 0.0, 1.0]", 1.5f, 1) + "]";
  const std::string categories = R"([{"id": "solid", "name": "SOLID", "color": [0, 0, 0, 1], "order": 0}])";
  Result<ParticleRegistry> r = load_registry(RegistryTexts{particles, categories, "[]", "[]"});
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

}  // namespace sorvane::test
