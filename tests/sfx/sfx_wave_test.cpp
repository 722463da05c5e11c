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

namespace {

struct Mix {
  std::size_t samples = 0;
  int peak = 0;  // largest absolute 16-bit sample
};

// The 16-bit samples of the file's data chunk.
Mix read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  Mix mix;
  const std::size_t data = bytes.find("data", 12);
  if (bytes.compare(0, 4, "RIFF") != 0 || data == std::string::npos) return mix;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    const int v = static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
    mix.peak = std::max(mix.peak, std::abs(v));
    ++mix.samples;
  }
  return mix;
}

// Runs the probe with `volume`, its audio going through the file driver into a new WAV.
Mix play_into_wav(const char* volume) {
  char dir_pattern[] = "/tmp/sorvane-wave-XXXXXX";
  const std::string dir = mkdtemp(dir_pattern);
  const std::string wav = dir + "/mix.wav";
  const std::string conf = dir + "/alsoft.conf";
  // No dither: silence must come out as exact zeros.
  std::ofstream(conf) << "[general]\ndrivers = wave\nchannels = stereo\nsample-type = int16\n"
                         "dither = false\n"
                         "[wave]\nfile = " << wav << "\n";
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
  Mix mix = read_wav(wav);
  std::remove(wav.c_str());
  std::remove(conf.c_str());
  rmdir(dir.c_str());
  return mix;
}

TEST(SoundOutput, AVolumeOverWaterAndSandIsHeardAndAFreshStartIsSilent) {
  const Mix heard = play_into_wav("0.8");
  ASSERT_GT(heard.samples, 44100u);  // about 1.5 s of stereo mixed
  EXPECT_GT(heard.peak, 200);

  const Mix fresh = play_into_wav("0");
  ASSERT_GT(fresh.samples, 44100u);
  EXPECT_EQ(fresh.peak, 0);
}

}  // namespace
