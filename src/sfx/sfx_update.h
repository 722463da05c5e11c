// What the sandbox sounds like, decided once per frame: four looped ambient layers whose
// loudness follows the visible gas, water, melting material and hot water or vapor, a
// thunder some time after visible lightning, and short impact sounds made from the impact
// energy the physics substeps gathered.
//
// `update_sfx` is pure bookkeeping over `SfxState`: it reads the frame's world data and
// turns what should be heard into play, stop and set-volume requests on numbered sound
// slots, which the audio output (sfx_audio.h) carries out on its own thread. Keeping the
// decisions apart from the device lets them run, and be checked, without any sound card.
//
// Everything is scaled by the master volume 0.8 x `sfx_volume` (clamped to [0, 1]); with a
// volume of 0, as after a fresh start, nothing is ever played.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "simulation/particle.h"
#include "simulation/world.h"
#include "ui/world_selection.h"

namespace sorvane {

inline constexpr std::size_t SFX_LAYERS = 4;
inline constexpr std::size_t IMPACT_VOICES = 2;
inline constexpr std::size_t IMPACT_CLIP_COUNT = 4;

// The clips as the program embeds them: the four ambient layers (gas, water, melting, hot
// water and vapor), the thunder, and the impacts (generic, iron, liquid, heavy).
inline constexpr std::array<const char*, SFX_LAYERS> SFX_CLIPS = {
    "sounds/gas.ogg", "sounds/water.ogg", "sounds/melting.ogg", "sounds/hot_water.ogg"};
inline constexpr const char* SFX_EXTRA_CLIP = "sounds/thunder.ogg";
inline constexpr std::array<const char*, IMPACT_CLIP_COUNT> IMPACT_CLIPS = {
    "sounds/impact_generic.ogg", "sounds/impact_iron.ogg", "sounds/impact_liquid.ogg",
    "sounds/impact_heavy.ogg"};
// How long a voice stays busy after starting each impact clip, in seconds. The liquid clip
// is cut short: its tail is too quiet to be worth holding a voice for.
inline constexpr std::array<float, IMPACT_CLIP_COUNT> IMPACT_DURATIONS = {0.95f, 1.15f, 0.95f,
                                                                         2.25f};

// Sound slots: each names one loaded clip. Every impact voice has its own copy of every
// impact clip, so two impacts, even of one clip, overlap without sharing a slot.
inline constexpr uint8_t SLOT_THUNDER = SFX_LAYERS;
inline constexpr uint8_t SLOT_FIRST_IMPACT = SLOT_THUNDER + 1;
inline constexpr std::size_t SFX_SLOT_COUNT = SLOT_FIRST_IMPACT + IMPACT_VOICES * IMPACT_CLIP_COUNT;
inline constexpr uint8_t impact_slot(std::size_t voice, std::size_t clip) {
  return static_cast<uint8_t>(SLOT_FIRST_IMPACT + voice * IMPACT_CLIP_COUNT + clip);
}
// The clip each slot holds, in slot order.
std::array<const char*, SFX_SLOT_COUNT> sfx_slot_clips();

enum class AudioOp : uint8_t { play, stop, set_volume };

struct AudioRequest {
  AudioOp op = AudioOp::play;
  uint8_t slot = 0;
  float volume = 0.0f;  // 0 to 1
  bool looped = false;
};

struct ImpactVoice {
  std::optional<uint8_t> clip;  // the impact clip playing; none = idle
  float remaining = 0.0f;       // seconds until the voice is stopped
  float volume = 0.0f;          // gain it started with, before the master volume
};

struct SfxState {
  std::optional<float> thunder_delay;  // seconds until a scheduled thunder plays
  uint64_t last_bolt_count = 0;
  float thunder_cooldown = 0.0f;
  std::array<float, SFX_LAYERS> layer_target{};  // without the master volume
  std::array<float, SFX_LAYERS> layer_volume{};  // master volume included
  std::array<bool, SFX_LAYERS> layer_playing{};
  float stats_timer = 0.0f;
  float layer_refresh_timer = 0.0f;
  float thunder_volume = 0.0f;
  float thunder_remaining = 0.0f;
  bool thunder_playing = false;
  std::array<ImpactVoice, IMPACT_VOICES> voices;
  float trigger_timer = 0.0f;
  float refresh_timer = 0.0f;
};

// What one frame's update reads.
struct SfxFrame {
  float frame_time = 0.0f;  // the window's raw frame time, seconds
  float sfx_volume = 0.0f;
  std::span<const Particle> particles;
  bool paused = false;
  std::span<const LightningBolt> bolts;
  uint64_t lightning_count = 0;
  WorldSelection visible;  // the world between the top bar and the palette
};

// The per-frame update. `impact_energy` (generic, iron, liquid) is what the substeps
// gathered; it is emptied whenever it is turned into a sound or discarded. Requests are
// appended to `requests`.
void update_sfx(SfxState& state, const SfxFrame& frame, std::array<float, 3>& impact_energy,
                std::vector<AudioRequest>& requests);

// The layer targets from the visible particles, before the master volume: gas, water,
// melting, hot water and vapor.
std::array<float, SFX_LAYERS> layer_targets(std::span<const Particle> particles,
                                            const WorldSelection& visible);

}  // namespace sorvane
