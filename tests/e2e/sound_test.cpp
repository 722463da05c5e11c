// The program's sound as a user meets it: without an audio device it says so once and runs
// on; with one, a fresh start (no scenario has set a volume) plays only silence.
#include <filesystem>

#include "e2e/program_harness.h"
#include "support/wav_mix.h"

namespace sorvane::e2e {
namespace {

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Outcome o;
  Child server;
  std::optional<std::string> display = start_xvfb(server, "1600x1000x24");
  EXPECT_TRUE(display);
  if (!display) return o;
  const std::string out = temp_path("sorvane-sound-out");
  const std::string err = temp_path("sorvane-sound-err");
  Child program;
  program.pid = start_program(*display, args, out, err, env);
  o.status = program.wait_for(std::chrono::seconds(120));
  o.out = read_file(out);
  o.err = read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return o;
}

TEST(ProgramSound, WithoutAnAudioDeviceTheProgramSaysSoAndRunsOn) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  const Outcome o = run({"--smoke-test"}, {"ALSOFT_DRIVERS=no-such-driver"});
  ASSERT_TRUE(o.status) << o.err;
  EXPECT_TRUE(WIFEXITED(*o.status) && WEXITSTATUS(*o.status) == 0) << o.err;
  EXPECT_NE(o.err.find("SFX unavailable: "), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("sorvane smoke test passed"), std::string::npos);
}

TEST(ProgramSound, AFreshStartIsSilent) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  WorkFolder work;
  const std::string& dir = work.path;
  const std::string wav = dir + "/mix.wav";
  test::write_wave_driver_config(dir + "/alsoft.conf", wav);
  // Water, sand and the rest falling and striking the floor for two seconds.
  const Outcome o = run({"--benchmark-scene", "mixed", "--benchmark-count", "2000",
                         "--benchmark-seconds", "2", "--benchmark-warmup", "0",
                         "--benchmark-report", dir + "/r.json"},
                        {"ALSOFT_DRIVERS=wave", "ALSOFT_CONF=" + dir + "/alsoft.conf"});
  ASSERT_TRUE(o.status) << o.err;
  EXPECT_TRUE(WIFEXITED(*o.status) && WEXITSTATUS(*o.status) == 0) << o.err;
  EXPECT_EQ(o.err.find("SFX unavailable"), std::string::npos) << o.err;
  const test::WavMix mix = test::read_wav_mix(wav);
  EXPECT_GT(mix.samples, 44100u);  // the device ran the whole time
  EXPECT_EQ(mix.peak, 0);
}

}  // namespace
}  // namespace sorvane::e2e
