// Records the test kernels share with the tests (valid GLSL and C++).
#ifndef SORVANE_TEST_KERNEL_RECORDS_H
#define SORVANE_TEST_KERNEL_RECORDS_H
#include "kl_types.h"

BEGIN_NAMESPACE(kernel_test_records)

struct TestParams {
  uint n;
  uint mode;
  uint unused;
};
LAYOUT_SIZE(TestParams, 12)
LAYOUT_OFFSET(TestParams, mode, 4)

struct DispatchArgs {
  uint x;
  uint y;
  uint z;
};
LAYOUT_SIZE(DispatchArgs, 12)

END_NAMESPACE
#endif
