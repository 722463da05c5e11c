// Clips decoded into sound buffers, one playing sound per slot.
#include "sfx/sfx_audio.h"

#include <SFML/Audio.hpp>
#include <SFML/System/Err.hpp>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>

namespace sorvane {

struct SfxAudio {
  std::array<sf::SoundBuffer, SFX_SLOT_COUNT> buffers;
  std::array<sf::Sound, SFX_SLOT_COUNT> sounds;
};

namespace {

// The audio library reports its failures (no device, a clip it cannot decode) only as text
// on its error stream; loading listens to that stream, so that those failures become the
// reason of a failed load instead of a silent "success".
struct ErrorCapture {
  std::ostringstream text;
  std::streambuf* previous;
  ErrorCapture() : previous(sf::err().rdbuf(text.rdbuf())) {}
  ~ErrorCapture() { sf::err().rdbuf(previous); }
  std::string first_line() const {
    std::string s = text.str();
    const std::size_t end = s.find('\n');
    return end == std::string::npos ? s : s.substr(0, end);
  }
};

}  // namespace

Result<std::shared_ptr<SfxAudio>> load_sfx_audio(ClipLookup lookup) {
  // Listening starts before the first audio object exists: that is when the device opens.
  ErrorCapture capture;
  auto audio = std::make_shared<SfxAudio>();
  const std::array<const char*, SFX_SLOT_COUNT> clips = sfx_slot_clips();
  for (std::size_t i = 0; i < SFX_SLOT_COUNT; ++i) {
    const std::span<const unsigned char> bytes = lookup(clips[i]);
    sf::SoundBuffer& buffer = audio->buffers[i];
    if (bytes.empty()) return error(std::string("missing sound clip ") + clips[i]);
    if (!buffer.loadFromMemory(bytes.data(), bytes.size())) {
      const std::string why = capture.first_line();
      return error(std::string("could not decode ") + clips[i] + (why.empty() ? "" : ": " + why));
    }
    // A clip without channels or samples would "play" nothing: with no audio device some
    // back ends load every clip like that, so it counts as a failed load.
    if (buffer.getChannelCount() == 0 || buffer.getSampleCount() == 0) {
      return error(std::string("sound clip ") + clips[i] + " has no audio channels");
    }
    const std::string why = capture.first_line();
    if (!why.empty()) return error(why);
    audio->sounds[i].setBuffer(buffer);
  }
  return audio;
}

void send_audio_requests(SfxAudio& audio, std::span<const AudioRequest> requests) {
  for (const AudioRequest& r : requests) {
    if (r.slot >= SFX_SLOT_COUNT) continue;
    sf::Sound& sound = audio.sounds[r.slot];
    const float volume = std::clamp(r.volume, 0.0f, 1.0f) * 100.0f;
    switch (r.op) {
      case AudioOp::play:
        sound.setLoop(r.looped);
        sound.setVolume(volume);
        sound.play();
        break;
      case AudioOp::stop:
        sound.stop();
        break;
      case AudioOp::set_volume:
        sound.setVolume(volume);
        break;
    }
  }
}

}  // namespace sorvane
