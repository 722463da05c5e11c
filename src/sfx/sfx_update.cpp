// The per-frame sound decisions; see sfx_update.h.
#include "sfx/sfx_update.h"

#include <algorithm>
#include <cmath>

#include "particle_data/particle_registry.h"

namespace sorvane {

namespace {

// Turns one frame of world data into slot requests by running fixed stages over timers and flags
// kept between calls. Particle counts give layer targets, eased into volumes; new bolts schedule a
// delayed thunder; gathered impact energy picks a clip for an idle voice. Expired sounds are
// stopped before new ones start, so a voice freed in a frame can be reused in that frame, with its
// stop queued ahead of the play. Volume refreshes come last and are throttled, while the state
// itself advances on each call.
constexpr float MAX_FRAME_TIME = 0.25f;
constexpr float MASTER_SCALE = 0.8f;
constexpr float STATS_INTERVAL = 0.1f;
constexpr float REFRESH_INTERVAL = 1.0f / 30.0f;
constexpr float SILENT = 0.0001f;
// Rates per second of an exponential approach: a rise covers about 63% of the gap in 0.83 s, a
// fall in 0.29 s.
constexpr float RISE_RATE = 1.2f;
constexpr float FALL_RATE = 3.5f;
constexpr float THUNDER_COOLDOWN = 10.0f;
constexpr float THUNDER_LENGTH = 10.0f;
constexpr float IMPACT_WINDOW = 0.16f;
constexpr float QUIETEST_IMPACT = 4.0f;
constexpr float HEAVY_IMPACT = 600.0f;
constexpr uint8_t HEAVY_CLIP = 3;

// [0, 1]; a value that is not a number counts as 0, so one odd temperature cannot push a
// layer to its loudest.
float unit(float v) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

bool visible(const WorldSelection& area, Vec2 p) {
  return selection_contains_point(area, glm::vec2{p.x, p.y});
}

void request(std::vector<AudioRequest>& out, AudioOp op, uint8_t slot, float volume = 0.0f,
             bool looped = false) {
  out.push_back(AudioRequest{op, slot, volume, looped});
}

// Counts bolts with at least one point inside the visible area. The break leaves the point loop at
// the first hit, so a bolt with many visible points still adds one to the thunder's loudness.
std::size_t visible_bolts(const SfxFrame& frame) {
  std::size_t n = 0;
  for (const LightningBolt& bolt : frame.bolts) {
    for (const Vec2& p : bolt.points) {
      if (visible(frame.visible, p)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The impact clip and gain for a window's energies, or none when too faint.
std::optional<std::pair<uint8_t, float>> impact_choice(const std::array<float, 3>& energy) {
  const float p = energy[0] + energy[1] + energy[2];
  // Written as a negated comparison so that a sum that is not a number is rejected too.
  if (!(p >= QUIETEST_IMPACT)) return std::nullopt;
  // Both gain curves flatten as energy grows: a heavy impact starts near 0.233 at 600 and stays
  // below 0.32, while the lighter formula gives 0.16 at 80 and stays below 0.24.
  if (p >= HEAVY_IMPACT) return std::make_pair(HEAVY_CLIP, 0.2f + 0.12f * p / (p + 1600.0f));
  uint8_t loudest = 0;
  for (uint8_t i = 1; i < 3; ++i) {
    if (energy[i] >= energy[loudest]) loudest = i;  // ties go to the later category
  }
  return std::make_pair(loudest, 0.08f + 0.16f * p / (p + 80.0f));
}

}  // namespace

std::array<const char*, SFX_SLOT_COUNT> sfx_slot_clips() {
  std::array<const char*, SFX_SLOT_COUNT> clips{};
  for (std::size_t i = 0; i < SFX_LAYERS; ++i) clips[i] = SFX_CLIPS[i];
  clips[SLOT_THUNDER] = SFX_EXTRA_CLIP;
  for (std::size_t v = 0; v < IMPACT_VOICES; ++v) {
    // Impact slots follow the thunder slot, grouped by voice: voice 1 with clip 2 lands in slot 5
    // + 4 + 2 = 11. Going through impact_slot keeps this table in step with the requests, which
    // use the same function.
    for (std::size_t c = 0; c < IMPACT_CLIP_COUNT; ++c) clips[impact_slot(v, c)] = IMPACT_CLIPS[c];
  }
  return clips;
}

std::array<float, SFX_LAYERS> layer_targets(std::span<const Particle> particles,
                                            const WorldSelection& area) {
  const ParticleRegistry& reg = particle_registry();
  float gas_count = 0.0f, gas_speed = 0.0f;
  float water_count = 0.0f, water_speed = 0.0f;
  float melting = 0.0f, hot = 0.0f;
  for (const Particle& p : particles) {
    const float t = p.temperature;
    // One non-finite speed would spoil the sum for a whole layer, so such a particle is left out
    // entirely.
    if (!std::isfinite(t) || !std::isfinite(p.velocity.x) || !std::isfinite(p.velocity.y)) {
      continue;
    }
    if (!visible(area, p.position)) continue;
    const std::optional<KindIndex> k = find_kind_index(reg, p.kind);
    if (!k) continue;
    const ParticleDefinition& def = reg.kinds[*k];
    // The larger axis speed stands in for the vector length and reaches its cap of 1 at 8 units. A
    // held particle adds no speed but still counts, which lowers the mean.
    const float speed =
        p.held ? 0.0f
               : std::min(std::max(std::fabs(p.velocity.x), std::fabs(p.velocity.y)) * 0.125f,
                          1.0f);
    // Water heat ramps from 0 at 75 to 1 at 120, so 97.5 adds 0.5. Melting ramps from 0.65 to 1.25
    // times the melting point: with a point of 1000, a temperature of 950 adds 0.5. Vapor is
    // considered only when its definition has no melting point.
    if (p.kind == "water") {
      water_count += 1.0f;
      water_speed += speed;
      hot += unit((t - 75.0f) / 45.0f);
    } else if (def.phase.melting_point) {
      // A melting point of 0 divides by zero: exactly at 0 degrees that is no number, which
      // counts as nothing melting.
      const float m = *def.phase.melting_point;
      melting += unit((t - 0.65f * m) / (0.6f * m));
    } else if (p.kind == "vapor") {
      hot += 0.3f * unit((t - 80.0f) / 100.0f);
    }
    if (def.behavior.gas) {
      gas_count += 1.0f;
      gas_speed += speed;
    }
  }
  // The divisor is at least 1, so a view without gas or water gives a mean of 0 instead of
  // dividing by zero.
  const float gas_mean = gas_speed / std::max(gas_count, 1.0f);
  const float water_mean = water_speed / std::max(water_count, 1.0f);
  // Amount and motion multiply: 120 gas particles at mean speed 0.5 give 0.5 * (0.12 + 0.12) =
  // 0.12. The constant terms keep motionless gas and water faintly audible.
  return {std::min(gas_count / 240.0f, 1.0f) * (0.24f * gas_mean + 0.12f),
          std::min(water_count / 400.0f, 1.0f) * (0.42f * water_mean + 0.035f),
          std::min(melting / 160.0f, 1.0f) * 0.4f, std::min(hot / 200.0f, 1.0f) * 0.22f};
}

void update_sfx(SfxState& s, const SfxFrame& frame, std::array<float, 3>& impact_energy,
                std::vector<AudioRequest>& out) {
  // A long stall counts as at most 0.25 s, and a negative or non-numeric frame time as 0, so
  // timers never run backwards.
  const float dt = frame.frame_time > 0.0f ? std::min(frame.frame_time, MAX_FRAME_TIME) : 0.0f;
  const float v = unit(frame.sfx_volume);
  const float master = MASTER_SCALE * v;
  const bool running = v > 0.0f && !frame.paused;
  const bool active = running && !frame.particles.empty();

  // Layer targets, from a count of the visible particles at most ten times a second.
  if (running) {
    s.stats_timer -= dt;
  } else {
    // Zeroing the targets lets the layers fade during a pause; zeroing the timer forces a fresh
    // count on the first active frame.
    s.layer_target.fill(0.0f);
    s.stats_timer = 0.0f;
  }
  if (running && frame.particles.empty()) {
    s.layer_target.fill(0.0f);
    s.stats_timer = 0.0f;
  }
  if (active && s.stats_timer <= 0.0f) {
    s.layer_target = layer_targets(frame.particles, frame.visible);
    s.stats_timer = STATS_INTERVAL;
  }

  // Layer volumes rise slowly toward their goal and fall faster; silence is immediate.
  for (std::size_t i = 0; i < SFX_LAYERS; ++i) {
    if (v == 0.0f) {
      s.layer_volume[i] = 0.0f;
      continue;
    }
    const float goal = master * s.layer_target[i];
    const float rate = s.layer_volume[i] < goal ? RISE_RATE : FALL_RATE;
    // The exponential makes the easing independent of frame rate: two steps of 0.05 s toward a
    // fixed goal equal one of 0.1 s.
    s.layer_volume[i] += (goal - s.layer_volume[i]) * (1.0f - std::exp(-rate * dt));
    // The approach never quite arrives at zero by itself, so an inaudible remainder is cut off.
    if (goal == 0.0f && s.layer_volume[i] < SILENT) s.layer_volume[i] = 0.0f;
  }

  // New lightning: only bolts the user can see make thunder; unseen ones are consumed.
  if (frame.lightning_count != s.last_bolt_count) {
    const std::size_t n = visible_bolts(frame);
    if (n == 0) {
      s.last_bolt_count = frame.lightning_count;
    } else if (!s.thunder_delay && s.thunder_cooldown <= 0.0f) {
      // Loudness is fixed while the bolts are in view, since they may be gone when the thunder
      // plays. One bolt gives 0.24, two or more 0.48.
      s.thunder_volume = std::min(0.24f * static_cast<float>(n), 0.48f);
    }
  }
  // Kept for the scheduling test below, because the stored count is overwritten next. That happens
  // even while inactive, so bolts from a pause cause no thunder on resuming.
  const uint64_t old_count = s.last_bolt_count;
  s.last_bolt_count = frame.lightning_count;
  s.thunder_cooldown = std::max(s.thunder_cooldown - dt, 0.0f);

  bool thunder_now = false;
  if (active) {
    if (s.thunder_delay) {
      *s.thunder_delay -= dt;
      if (*s.thunder_delay <= 0.0f) {
        s.thunder_delay.reset();
        s.thunder_cooldown = THUNDER_COOLDOWN;
        thunder_now = true;
      }
    } else if (frame.lightning_count != old_count && s.thunder_cooldown <= 0.0f) {
      // Sound travels slower than light: a delay between 0.6 and 1.6 s, varied by the count.
      const uint64_t spread = (37u * frame.lightning_count) % 101u;
      // For a count of 3, 111 % 101 = 10, giving a delay of 0.7 s.
      s.thunder_delay = 0.6f + static_cast<float>(spread) * 0.01f;
    }
  } else {
    s.thunder_delay.reset();
    s.thunder_cooldown = 0.0f;
  }

  s.thunder_remaining = std::max(s.thunder_remaining - dt, 0.0f);
  if (!(active && s.thunder_remaining > 0.0f) && s.thunder_playing) {
    request(out, AudioOp::stop, SLOT_THUNDER);
    s.thunder_playing = false;
  }
  if (thunder_now) {
    request(out, AudioOp::play, SLOT_THUNDER, master * s.thunder_volume);
    s.thunder_playing = true;
    s.thunder_remaining = THUNDER_LENGTH;
  }

  // Impact voices end when their time is up, or at once when the update goes inactive.
  for (std::size_t i = 0; i < IMPACT_VOICES; ++i) {
    ImpactVoice& voice = s.voices[i];
    voice.remaining = std::max(voice.remaining - dt, 0.0f);
    if (voice.clip && (!active || voice.remaining == 0.0f)) {
      request(out, AudioOp::stop, impact_slot(i, *voice.clip));
      voice.clip.reset();
    }
  }

  s.trigger_timer -= dt;
  if (!active) {
    impact_energy.fill(0.0f);
    s.trigger_timer = 0.0f;
  } else if (s.trigger_timer <= 0.0f) {
    const std::optional<std::pair<uint8_t, float>> choice = impact_choice(impact_energy);
    // The window's energy is dropped even if it was too faint or both voices are busy; otherwise
    // old impacts would add to the next window.
    impact_energy.fill(0.0f);
    if (choice) {
      for (std::size_t i = 0; i < IMPACT_VOICES; ++i) {
        ImpactVoice& voice = s.voices[i];
        if (voice.clip) continue;
        const auto [clip, gain] = *choice;
        request(out, AudioOp::play, impact_slot(i, clip), master * gain);
        voice.clip = clip;
        voice.remaining = IMPACT_DURATIONS[clip];
        // Stored without the master volume, so the refresh below can follow a volume change while
        // the clip plays.
        voice.volume = gain;
        break;
      }
    }
    s.trigger_timer = IMPACT_WINDOW;
  }

  // Volumes reach the audio output at most 30 times a second per group.
  s.refresh_timer -= dt;
  if (s.refresh_timer <= 0.0f) {
    s.refresh_timer = REFRESH_INTERVAL;
    for (std::size_t i = 0; i < IMPACT_VOICES; ++i) {
      const ImpactVoice& voice = s.voices[i];
      if (voice.clip) {
        request(out, AudioOp::set_volume, impact_slot(i, *voice.clip), voice.volume * master);
      }
    }
  }

  s.layer_refresh_timer -= dt;
  // At volume 0 the throttle is bypassed, so layer stops go out in the same frame. This return
  // also skips the thunder refresh at the end.
  if (v > 0.0f && s.layer_refresh_timer > 0.0f) return;
  s.layer_refresh_timer = REFRESH_INTERVAL;
  for (std::size_t i = 0; i < SFX_LAYERS; ++i) {
    const uint8_t slot = static_cast<uint8_t>(i);
    if (s.layer_volume[i] > SILENT) {
      if (s.layer_playing[i]) {
        request(out, AudioOp::set_volume, slot, s.layer_volume[i]);
      } else {
        request(out, AudioOp::play, slot, s.layer_volume[i], true);
        s.layer_playing[i] = true;
      }
    } else if (s.layer_playing[i]) {
      request(out, AudioOp::stop, slot);
      s.layer_playing[i] = false;
    }
  }
  if (s.thunder_playing) request(out, AudioOp::set_volume, SLOT_THUNDER, master * s.thunder_volume);
}

}  // namespace sorvane
