// The benchmark scenes shared by the step benchmarks: which kinds fill a granular, liquid,
// gas or mixed scene. Each benchmark lays them out on its own lattice.
#pragma once

#include <string_view>
#include <vector>

namespace sorvane::bench {

enum Scene : int { GRANULAR = 0, LIQUID = 1, GAS = 2, MIXED = 3 };
inline const char* const SCENE_NAMES[] = {"granular", "liquid", "gas", "mixed"};

inline std::vector<std::string_view> scene_kinds(Scene scene) {
  switch (scene) {
    case GRANULAR: return {"sand"};
    case LIQUID: return {"water"};
    case GAS: return {"co2"};
    case MIXED: return {"pyrite", "water", "sand", "co2"};
  }
  return {};
}

}  // namespace sorvane::bench
