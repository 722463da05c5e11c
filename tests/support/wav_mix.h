// Reading what OpenAL's file ("wave") driver mixed: the configuration that sends a
// program's audio into a WAV file of plain 16-bit samples, and the loudest sample in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sorvane::test {

// An OpenAL configuration that writes the mix to `wav` as undithered 16-bit stereo, so
// that silence comes out as exact zeros.
inline void write_wave_driver_config(const std::string& conf, const std::string& wav) {
  std::ofstream(conf) << "[general]\ndrivers = wave\nchannels = stereo\nsample-type = int16\n"
                         "dither = false\n[wave]\nfile = "
                      << wav << "\n";
}

struct WavMix {
  std::size_t samples = 0;
  int peak = 0;  // largest absolute sample
};

// The 16-bit samples after the file's "data" chunk header; none when it is not a WAV.
inline WavMix read_wav_mix(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  WavMix mix;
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

}  // namespace sorvane::test
