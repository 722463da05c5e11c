// A small program that plays the sound effects for real, for the audio output test: a
// view over water and sand with the sound volume from its argument, one second and a half
// of frames at 60 per second, impacts included. Exits 0 when the sounds loaded, 2 when not.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "particle_data/particle_registry.h"
#include "sfx/sfx_audio.h"
#include "sorvane_assets.h"

int main(int argc, char** argv) {
  using namespace sorvane;
  const float volume = argc > 1 ? std::stof(argv[1]) : 0.0f;
  Result<std::shared_ptr<SfxAudio>> audio = load_sfx_audio(&assets::embedded_file);
  if (!audio.ok()) {
    std::fprintf(stderr, "SFX unavailable: %s\n", audio.error().c_str());
    return 2;
  }
  const ParticleRegistry& reg = particle_registry();
  std::vector<Particle> particles;
  for (int i = 0; i < 800; ++i) {
    Particle p;
    p.kind = reg.ids[kind_index(reg, i % 2 == 0 ? "water" : "sand")];
    p.position = {static_cast<float>(i % 40) * 0.5f - 10.0f, static_cast<float>(i / 40) * 0.5f - 5.0f};
    p.velocity = {4.0f, -6.0f};
    p.temperature = 20.0f;
    particles.push_back(p);
  }
  SfxState state;
  std::array<float, 3> energy{};
  std::vector<AudioRequest> requests;
  for (int frame = 0; frame < 90; ++frame) {
    energy[0] += 40.0f;  // sand striking the floor
    SfxFrame f;
    f.frame_time = 1.0f / 60.0f;
    f.sfx_volume = volume;
    f.particles = particles;
    f.visible = WorldSelection{-20.0f, -12.0f, 20.0f, 12.0f, WorldBounds{}};
    requests.clear();
    update_sfx(state, f, energy, requests);
    send_audio_requests(**audio, requests);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  return 0;
}
