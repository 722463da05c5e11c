// Per particle: one registry lookup (answered from a small cache for recent kinds),
// the culling tests, at most nine images, and one tint computed at the first visible
// image. The buckets keep their storage across frames, so a steady frame allocates nothing.
#include "ui/particle_sprites.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/numbers.h"

namespace sorvane {
namespace {

constexpr float GAS_FADE = 0.1f;
constexpr float WATER_FADE = 0.1f;
constexpr float PREVIEW_FADE = 0.34f;
constexpr float OUTLINE_ALPHA = 0.42f;
constexpr float FADED_GAS_OUTLINE_ALPHA = 0.042f;

bool water_family(std::string_view id) { return id == "water" || id == "ice" || id == "vapor"; }

// What the loop needs of a kind, remembered for the particle's kind view.
struct KindLook {
  std::string_view key;
  KindIndex index = 0;
  const ParticleDefinition* def = nullptr;
  bool water = false;
  bool valid = false;
};

// A few kinds remembered by the address of their id text, so that a world of mixed kinds
// costs a hash probe per kind rather than per particle. Same pointer and length means the
// same text, so this is exact for views that are not interned too.
struct KindCache {
  static constexpr std::size_t SLOTS = 16;
  KindLook slots[SLOTS];
};

const KindLook& look_up(KindCache& cache, const ParticleRegistry& registry, std::string_view kind) {
  const auto address = reinterpret_cast<std::uintptr_t>(kind.data());
  KindLook& slot = cache.slots[((address >> 3) ^ (address >> 9) ^ kind.size()) % KindCache::SLOTS];
  if (slot.valid && slot.key.data() == kind.data() && slot.key.size() == kind.size()) return slot;
  slot.key = kind;
  slot.index = kind_index(registry, kind);
  slot.def = &registry.kinds[slot.index];
  slot.water = water_family(slot.def->id);
  slot.valid = true;
  return slot;
}

bool outside_finite_world(glm::vec2 p, const WorldBounds& b, float disc_radius) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return true;
  if (b.circular) return p.x * p.x + p.y * p.y > disc_radius * disc_radius;
  return std::fabs(p.x) > b.half_width || std::fabs(p.y) > b.half_height;
}

}  // namespace

float particle_outline_width(float zoom) { return clamp_keep_nan(0.14f * zoom, 0.5f, 1.4f); }

Color temperature_tint(const ParticleRegistry& registry, KindIndex kind, float temperature) {
  const ParticleDefinition& def = registry.kinds[kind];
  const Color c = def.color;
  const float percent = fmax_ignore_nan(def.phase.transition_percent, 0.01f);
  for (const PhaseTransition& t : def.phase.transitions) {
    if (!t.resolved_target) continue;
    float d = fmax_ignore_nan(std::fabs(t.threshold), 100.0f) * percent;
    float e = t.direction == TransitionDirection::AtOrBelow ? (t.threshold + d - temperature) / d
                                                            : (temperature - (t.threshold - d)) / d;
    if (!(e > 0.0f)) continue;
    const Color& target = registry.kinds[kind_index(registry, *t.resolved_target)].color;
    float k = fmin_ignore_nan(e, 1.0f);
    return {c[0] + k * (target[0] - c[0]), c[1] + k * (target[1] - c[1]),
            c[2] + k * (target[2] - c[2]), c[3] + k * (target[3] - c[3])};
  }
  return c;
}

void collect_particle_sprites(SpriteLayers& layers, const ParticleRegistry& registry,
                              const Camera& camera, LogicalScreen screen,
                              std::span<const Particle> particles, const WorldBounds& bounds,
                              bool gases_faded, bool water_faded,
                              const ParticleDrawSettings& settings) {
  for (auto& layer : layers) layer.clear();
  const float w = particle_outline_width(camera.zoom);
  const float g = gases_faded ? GAS_FADE : 1.0f;
  const float f = water_faded ? WATER_FADE : 1.0f;
  const float disc_radius =
      fmax_ignore_nan(fmin_ignore_nan(bounds.half_width, bounds.half_height), 0.0f);
  KindCache cache;

  for (const Particle& p : particles) {
    if (p.inactive) continue;
    const KindLook& kind = look_up(cache, registry, p.kind);
    const ParticleDefinition& def = *kind.def;
    if (!bounds.infinite && outside_finite_world(p.position, bounds, disc_radius)) continue;
    const float r = def.size.visual_radius * camera.zoom;
    if (r < settings.min_render_radius) continue;

    const ImageOffsets images =
        wrap_image_offsets(p.position.x, p.position.y, bounds, def.size.visual_radius);
    const bool outlined = settings.particle_outlines && (r >= 2.0f || settings.render_detail != 0);
    const bool preview = p.preview;
    const float reach = r + w;  // the outline counts whether or not it is drawn
    bool have_fill = false;
    Color fill{};
    float outline_alpha = 0.0f;
    auto& bucket = layers[def.render_layer < 3 ? def.render_layer : 3];

    for (int i = 0; i < images.count; ++i) {
      const glm::vec2 s = world_to_screen(camera, screen, p.position + images.offsets[i]);
      if (s.x - reach > screen.width || s.y - reach > screen.height || s.x + reach < 0.0f ||
          s.y + reach < 0.0f) {
        continue;
      }
      if (!have_fill) {
        have_fill = true;
        fill = temperature_tint(registry, kind.index, p.temperature);
        if (def.behavior.gas) fill[3] *= g;
        if (kind.water) fill[3] *= f;
        if (preview) fill[3] *= PREVIEW_FADE;
        if (outlined) {
          outline_alpha = def.behavior.gas && gases_faded ? FADED_GAS_OUTLINE_ALPHA : OUTLINE_ALPHA;
          if (kind.water) outline_alpha *= f;
          if (preview) outline_alpha *= PREVIEW_FADE;
        }
      }
      ParticleSprite sprite;
      sprite.outlined = outlined ? 1u : 0u;
      sprite.outline_width = w;
      sprite.outline_alpha = outline_alpha;
      sprite.center = s;
      sprite.radius = r;
      sprite.fill = fill;
      bucket.push_back(sprite);
    }
  }
}

}  // namespace sorvane
