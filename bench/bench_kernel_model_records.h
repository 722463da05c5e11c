// Records of the kernel-model benchmark, shared by its kernel and the hand-written loop.
#ifndef SORVANE_BENCH_KERNEL_MODEL_RECORDS_H
#define SORVANE_BENCH_KERNEL_MODEL_RECORDS_H
#include "kl_types.h"

BEGIN_NAMESPACE(bench_records)

struct BenchPose {
  vec2 position;
  vec2 rot;  // (cos a, sin a)
};
LAYOUT_SIZE(BenchPose, 16)

struct BenchShape {
  vec2 offset;
  float radius;
};
LAYOUT_SIZE(BenchShape, 12)

struct BenchAabb {
  vec2 lo;
  vec2 hi;
};
LAYOUT_SIZE(BenchAabb, 16)

struct BenchParams {
  uint count;
  float margin;
};
LAYOUT_SIZE(BenchParams, 8)

END_NAMESPACE
#endif
