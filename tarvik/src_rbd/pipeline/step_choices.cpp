// Broad-phase and sweep choices of one step; see step_choices.h.
#include "pipeline/step_choices.h"

#include <cstdlib>
#include <cstring>

namespace tarvik {

namespace {

// Walks one sequence at a time: the lead byte gives the length and the first payload bits, and
// each continuation byte adds six more. An empty string passes.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end fails here, before the loop below could read past n.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not Unicode.
    static constexpr uint32_t kMinForLen[5] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0 in two bytes, below the minimum of 0x80, and is rejected.
    if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Malformed bytes count as unset. The pointer is getenv's own storage, so use it before the
// environment changes.
const char* unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return nullptr;
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(v), std::strlen(v))) return nullptr;
  return v;
}

}  // namespace

bool env_var_present(const char* name) { return unicode_env(name) != nullptr; }

bool env_var_is_one(const char* name) {
  const char* v = unicode_env(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool use_brute_force(uint32_t active_colliders) {
  // Above the bound the switch is irrelevant and is not even looked at.
  if (active_colliders > kBruteForceMaxColliders) return false;
  // Presence alone decides: even "0" or an empty value turns brute force off.
  return !env_var_present("TARVIK_DISABLE_BF");
}

SweepChoice choose_sweeps(uint32_t pair_estimate, uint32_t env_count) {
  SweepChoice c;
  const uint32_t e = env_count == 0 ? 1 : env_count;
  // Rounds up without the overflow that adding e - 1 first could cause: 1025 pairs in 8
  // environments give 129, just over the fused bound.
  const uint32_t per_env = pair_estimate / e + (pair_estimate % e != 0 ? 1 : 0);
  c.fused = per_env <= kFusedMaxPairsPerEnv || env_var_is_one("TARVIK_FUSED_SWEEPS");
  c.no_split = c.fused && env_count <= kNoSplitMaxEnvs;
  return c;
}

}  // namespace tarvik
