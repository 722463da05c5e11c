// The process's resident memory as the system reports it, for the benchmarks that watch
// their peak: the high-water mark (VmHWM, what `time -v` prints as the maximum resident
// set size) and its reset, so that a benchmark can see the peak of its own part of a run.
#pragma once

#include <cstdio>

namespace sorvane::bench {

// The resident high-water mark in MiB; 0 when the system does not say.
inline double resident_peak_mib() {
  double kib = 0.0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "VmHWM: %lf", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib / 1024.0;
}

// Resets the high-water mark to the present resident size, so that the next read sees
// only what follows.
inline void reset_resident_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace sorvane::bench
