// The benchmark scenes shared by the step benchmarks: which kinds fill a granular, liquid,
// gas, mixed, solid (one bonded solid), organic or biology scene, as the windowed benchmark
// fills them. Each benchmark lays them out on its own lattice.
#pragma once

#include <string_view>
#include <vector>

namespace sorvane::bench {

enum Scene : int { GRANULAR = 0, LIQUID = 1, GAS = 2, MIXED = 3, SOLID = 4, ORGANIC = 5, BIOLOGY = 6 };
inline const char* const SCENE_NAMES[] = {"granular", "liquid", "gas",    "mixed",
                                          "solid",    "organic", "biology"};

inline std::vector<std::string_view> scene_kinds(Scene scene) {
  switch (scene) {
    case GRANULAR: return {"sand"};
    case LIQUID: return {"water"};
    case GAS: return {"co2"};
    case MIXED: return {"pyrite", "water", "sand", "co2"};
    case SOLID: return {"pyrite"};
    case ORGANIC: return {"organic"};
    case BIOLOGY: return {"organic", "water", "sugar", "microbe"};
  }
  return {};
}

}  // namespace sorvane::bench
