// The program's GPU paths on the software Vulkan driver, through the test-only build that
// allows it, with the validation layer on: the smoke run on GPU physics, and a device that
// fails during the first rigid-body step moving the rigid bodies to the CPU with its line.
// The layer must stay silent in every run.
#include <regex>

#include "e2e/program_harness.h"

namespace sorvane::e2e {
namespace {

constexpr const char* VALIDATION_ON = "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation";

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun run_program(const std::vector<std::string>& args) {
  ProgramRun r;
  Child server;
  std::optional<std::string> display = start_xvfb(server, "1024x768x24");
  EXPECT_TRUE(display) << "Xvfb did not start";
  if (!display) return r;
  const std::string out = temp_path("sorvane-gpu-out");
  const std::string err = temp_path("sorvane-gpu-err");
  Child program;
  program.pid = start_program(*display, args, out, err, {VALIDATION_ON});
  EXPECT_GT(program.pid, 0);
  std::optional<int> status = program.wait_for(std::chrono::seconds(300));
  r.out = read_file(out);
  r.err = read_file(err);
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

TEST(GpuProgram, SmokeRunsOnGpuPhysicsOrFallsBackWhenTheDeviceFails) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  const struct {
    std::vector<std::string> args;
    const char* physics;
    const char* fallback_line;  // null: none
  } cases[] = {
      {{"--smoke-test"}, "GPU physics", nullptr},
      {{"--failing-gpu-device", "--smoke-test"}, "CPU physics",
       "Tarvik GPU initialization failed: Err(the device was lost), None; using CPU\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run_program(c.args);
    const std::string shown = c.args.front();
    EXPECT_EQ(r.status, 0) << shown << "\nstderr:\n" << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(std::string(R"(^sorvane smoke test passed: \d+ particles, )") + c.physics + "\n$")))
        << shown << " wrote:\n" << r.out;
    EXPECT_EQ(r.err.find("GPU unavailable"), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(r.err.find("[vulkan validation]"), std::string::npos) << shown << "\n" << r.err;
    if (c.fallback_line) {
      EXPECT_NE(r.err.find(c.fallback_line), std::string::npos) << shown << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err.find("Tarvik GPU initialization failed"), std::string::npos) << shown << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace sorvane::e2e
