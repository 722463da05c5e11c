// What light rays need of each kind beyond the kind table: how likely a hit absorbs a ray,
// and whether the kind lets rays through untouched. Indexed like the `KindTable`.
#pragma once

#include <vector>

namespace sorvane {

struct KindOptics {
  float absorption_chance = 0.01f;
  bool transparent = false;
};

struct OpticsTable {
  std::vector<KindOptics> kinds;  // one per kind index
};

// The optics of the loaded registry's kinds (built on first use, lives for the process).
const OpticsTable& registry_optics_table();

}  // namespace sorvane
