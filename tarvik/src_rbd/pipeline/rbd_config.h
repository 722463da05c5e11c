// The build configuration of a batched rigid-body state, chosen by the front end and copied
// into every state it builds.
#pragma once

#include <cstdint>

namespace tarvik {

struct RbdConfig {
  uint32_t env_count = 1;           // replaced by the real count when a state is built
  uint32_t capacity_per_env = 0;    // replaced by the reserved or needed slot count
  uint32_t min_pair_capacity = 0;   // pair slots per environment; the floor of pair growth
  uint32_t reserved = 0;
  uint32_t initial_color_capacity = 8;
  uint8_t growth_mode = 0;          // 0 nothing, 1 grow pair capacity, 2 grow or shrink it
  bool use_readback_counts = false; // read counters back even in mode 0; grows colours
};

}  // namespace tarvik
