// The ray smoke run of the program on the software Vulkan driver (the test-only build that
// allows it), with the validation layer on: the light-ray pass is built at start-up, traces
// the smoke scene on the device and prints the very line the CPU tracer gives.
#include <cstdio>

#include "app/smoke_runs.h"
#include "e2e/program_harness.h"

namespace sorvane::e2e {
namespace {

TEST(GpuPassesProgram, RaySmokeRunOnTheDevicePrintsTheCpuTracersLine) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  Child server;
  std::optional<std::string> display = start_xvfb(server, "1024x768x24");
  ASSERT_TRUE(display) << "Xvfb did not start";
  const std::string out = temp_path("sorvane-rays-out");
  const std::string err = temp_path("sorvane-rays-err");
  Child program;
  program.pid = start_program(*display, {"--smoke-ray-tracing"}, out, err,
                              {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"});
  ASSERT_GT(program.pid, 0);
  std::optional<int> status = program.wait_for(std::chrono::seconds(300));
  const std::string written = read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << written;
  // The start canvas: 1080p at 16:9, walled.
  const std::string cpu_line = ray_smoke_line(run_ray_smoke(WorldBounds{}));
  EXPECT_EQ(written, cpu_line + "\n");  // no "unavailable" line, no validation message
}

}  // namespace
}  // namespace sorvane::e2e
