// The sound effects through a real audio output: OpenAL's file driver mixes what the
// program plays into a WAV file, which must hold sound when a volume is set over water and
// sand, and only silence after a fresh start (volume 0).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/wav_mix.h"

namespace {

// Runs the probe with `volume`, its audio going through the file driver into a new WAV.
sorvane::test::WavMix play_into_wav(const char* volume) {
  char dir_pattern[] = "/tmp/sorvane-wave-XXXXXX";
  const std::string dir = mkdtemp(dir_pattern);
  const std::string wav = dir + "/mix.wav";
  const std::string conf = dir + "/alsoft.conf";
  sorvane::test::write_wave_driver_config(conf, wav);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ALSOFT_DRIVERS", "wave", 1);
    setenv("ALSOFT_CONF", conf.c_str(), 1);
    execl(SFX_WAVE_PROBE, SFX_WAVE_PROBE, volume, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  sorvane::test::WavMix mix = sorvane::test::read_wav_mix(wav);
  std::remove(wav.c_str());
  std::remove(conf.c_str());
  rmdir(dir.c_str());
  return mix;
}

TEST(SoundOutput, AVolumeOverWaterAndSandIsHeardAndAFreshStartIsSilent) {
  const sorvane::test::WavMix heard = play_into_wav("0.8");
  ASSERT_GT(heard.samples, 44100u);  // about 1.5 s of stereo mixed
  EXPECT_GT(heard.peak, 200);

  const sorvane::test::WavMix fresh = play_into_wav("0");
  ASSERT_GT(fresh.samples, 44100u);
  EXPECT_EQ(fresh.peak, 0);
}

}  // namespace
