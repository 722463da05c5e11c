// The program's self-checks, run as a user would: each ends on its own with status 0 and
// its pass line on the stream the program writes it to.
#include <regex>

#include "e2e/program_harness.h"

namespace sorvane::e2e {
namespace {

struct SmokeCase {
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool on_stdout;
  const char* line;
  bool gpu_fallback_line;  // CPU mode was not asked for, so the GPU request reports failing
};

TEST(ProgramSmokeRuns, EachModeEndsWithItsPassLine) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  const char* pass_line = R"(^sorvane smoke test passed: \d+ particles, CPU physics\n$)";
  const SmokeCase cases[] = {
      {{"--smoke-test"}, {}, true, pass_line, true},
      {{"--cpu", "--smoke-test"}, {}, true, pass_line, false},
      {{"--smoke-test"}, {"SORVANE_CPU=1"}, true, pass_line, false},
      {{"--smoke-test"}, {"SORVANE_CPU=true"}, true, pass_line, true},
      {{"--smoke-ray-tracing"}, {}, false,
       R"(Ray tracing smoke passed: [1-9]\d* absorbed of 32 rays, \d+ visible segments\n)", true},
  };
  for (const SmokeCase& c : cases) {
    std::string shown;
    for (const std::string& e : c.env) shown += e + " ";
    for (const std::string& a : c.args) shown += a + " ";
    Child server;
    std::optional<std::string> display = start_xvfb(server, "1024x768x24");
    ASSERT_TRUE(display) << "Xvfb did not start";
    const std::string out = temp_path("sorvane-smoke-out");
    const std::string err = temp_path("sorvane-smoke-err");
    Child program;
    program.pid = start_program(*display, c.args, out, err, c.env);
    ASSERT_GT(program.pid, 0);
    std::optional<int> status = program.wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(status) << shown << " did not end; stderr:\n" << read_file(err);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << shown << "\nstderr:\n" << read_file(err);
    const std::string text = read_file(c.on_stdout ? out : err);
    const std::string errors = read_file(err);
    // This machine's only Vulkan adapter is the software driver, which the program refuses.
    EXPECT_EQ(errors.find("GPU unavailable; using CPU: Vulkan: Only a software GPU adapter is "
                          "available; Dx12: not available on this platform\n") != std::string::npos,
              c.gpu_fallback_line)
        << shown << "\nstderr:\n" << errors;
    EXPECT_TRUE(std::regex_search(text, std::regex(c.line))) << shown << " wrote:\n" << text;
    // The error stream carries only the program's own lines: nothing from the window
    // library (such as a refused vertical sync), and nothing at all in CPU mode.
    if (c.on_stdout && !c.gpu_fallback_line) {
      EXPECT_EQ(errors, "") << shown;
    }
    // The smoke run starts from 3,072 particles; reactions may change the count a little.
    if (c.on_stdout) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(passed: (\d+) particles)")));
      EXPECT_GT(std::stoul(m[1]), 2500u);
    }
    std::remove(out.c_str());
    std::remove(err.c_str());
  }
}

}  // namespace
}  // namespace sorvane::e2e
