/*
 * Checks how the step picks its broad phase and its solver sweeps from the scene's size, and how
 * environment variables override those picks. The tests set a variable and call the choice again
 * in the same process, so the functions have to read the environment on each call.
 */
#include "pipeline/step_choices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tarvik {
namespace {

// Restores a variable's absence at the end of a test.
struct EnvGuard {
  const char* name;
  // Clearing the variable first keeps a value inherited from the shell out of the test.
  explicit EnvGuard(const char* n) : name(n) { unsetenv(name); }
  ~EnvGuard() { unsetenv(name); }
};

TEST(StepChoices, BruteForceUpToSixtyFourCollidersUnlessDisabled) {
  EnvGuard g("TARVIK_DISABLE_BF");
  EXPECT_TRUE(use_brute_force(0));
  EXPECT_TRUE(use_brute_force(64));
  EXPECT_FALSE(use_brute_force(65));

  setenv("TARVIK_DISABLE_BF", "", 1);  // present even when empty
  EXPECT_FALSE(use_brute_force(10));
  setenv("TARVIK_DISABLE_BF", "0", 1);
  EXPECT_FALSE(use_brute_force(10));
  setenv("TARVIK_DISABLE_BF", "\xff\xfe", 1);  // not Unicode: counts as absent
  EXPECT_TRUE(use_brute_force(10));
}

TEST(StepChoices, FusedSweepsByAveragePairsPerEnvironment) {
  EnvGuard g("TARVIK_FUSED_SWEEPS");
  // Fusing holds up to 128 pairs per environment, rounded up, or when the variable is exactly "1".
  // Not splitting also needs at most 64 environments.
  struct Case {
    uint32_t pairs, envs;
    const char* var;
    bool fused, no_split;
  } cases[] = {
      {0, 1, nullptr, true, true},
      {128, 1, nullptr, true, true},
      {129, 1, nullptr, false, false},
      {129, 1, "1", true, true},
      {129, 1, " 1", false, false},
      {129, 1, "true", false, false},
      {257, 2, nullptr, false, false},  // ceil(257 / 2) = 129
      {256, 2, nullptr, true, true},
      {0, 64, nullptr, true, true},
      {0, 65, nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pairs << " pairs, " << c.envs << " envs, var "
                                    << (c.var ? c.var : "(unset)"));
    if (c.var) setenv("TARVIK_FUSED_SWEEPS", c.var, 1);
    else unsetenv("TARVIK_FUSED_SWEEPS");
    const SweepChoice s = choose_sweeps(c.pairs, c.envs);
    EXPECT_EQ(s.fused, c.fused);
    EXPECT_EQ(s.no_split, c.no_split);
  }
}

}  // namespace
}  // namespace tarvik
