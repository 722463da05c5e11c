// Fixed layout: the panel never moves or scales with the window, only follows its right
// edge. Labels are padded to 15 characters so the values line up in one column.
#include "ui/particle_info.h"

#include <fmt/format.h>

#include <algorithm>

#include "ui/particle_sprites.h"

namespace sorvane {
namespace {

// Fill and edge colours serve the panel box, and EDGE also the divider above the life rows. VALUE
// is for plain readings; the TYPE row takes its colour from the tool or the particle instead.
constexpr Color FILL = {0.12f, 0.13f, 0.15f, 1.0f};
constexpr Color EDGE = {0.34f, 0.37f, 0.42f, 1.0f};
constexpr Color HEADING = {0.78f, 1.0f, 0.24f, 1.0f};
constexpr Color VALUE = {0.66f, 0.71f, 0.8f, 1.0f};
// Printed after the slash in the STORAGE row and used for nothing else here; the sum before it is
// not limited to this number.
constexpr unsigned LIFE_STORAGE_CAPACITY = 20;

}  // namespace

void draw_particle_info(DrawList& list, LogicalScreen screen, const Tool& selected_tool,
                        const Particle* particle, float ambient_temperature,
                        const ParticleRegistry& registry) {
  const float w = screen.width;
  // The box keeps 18 pixels free on its right, since 248 - 230 = 18: on a 1280 pixel wide screen
  // it spans 1032 to 1262. It ends at y = 398, so the last text at 386 still fits, and it keeps
  // this height when the life rows are left out.
  add_rect(list, {w - 248.0f, 72.0f}, {230.0f, 326.0f}, FILL);
  add_outline(list, {w - 248.0f, 72.0f}, {230.0f, 326.0f}, 2.0f, EDGE);
  const float x = w - 232.0f;
  add_text(list, "PARTICLE INFO", {x, 99.0f}, 16, HEADING);

  // These start values describe the selected tool. A particle under the pointer replaces all of
  // them together, so the rows below need no second null test.
  std::string_view name = selected_tool.display_name(registry);
  Color type_color = selected_tool.color(registry);
  float temperature = ambient_temperature;
  float pressure = 0.0f;
  float charge = 0.0f;
  bool living = false;
  if (particle) {
    const KindIndex k = kind_index(registry, particle->kind);
    name = kind(registry, k).name;
    // The same tint the discs start from, but without the fading of gases, water and previews, so
    // the name stays readable while its disc is faint.
    type_color = temperature_tint(registry, k, particle->temperature);
    temperature = particle->temperature;
    pressure = particle->pressure;
    charge = particle->charge;
    living = kind_traits(registry, k).life;
  }
  add_text(list, fmt::format("{:<15}{}", "TYPE", name), {x, 136.0f}, 14, type_color);
  add_text(list, fmt::format("{:<15}{:.2f}", "PRESSURE", pressure), {x, 165.0f}, 14, VALUE);
  add_text(list, fmt::format("{:<15}{:.1f} C", "TEMPERATURE", temperature), {x, 194.0f}, 14,
           VALUE);
  add_text(list, fmt::format("{:<15}{:.4f}", "CHARGE", charge), {x, 223.0f}, 14, VALUE);
  // Only the branch with a particle can set living, so this return also guards each use of the
  // particle pointer below it.
  if (!living) return;

  add_line(list, {x, 241.0f}, {w - 34.0f, 241.0f}, 1.0f, EDGE);
  add_text(list, "LIFE INTERNAL STATE", {x, 264.0f}, 14, HEADING);
  add_text(list, fmt::format("{:<15}{:.2f}", "GENOMIC", particle->life_genomic_integrity),
           {x, 290.0f}, 14, VALUE);
  add_text(list, fmt::format("{:<15}{:.2f}", "MEMBRANE", particle->life_membrane_integrity),
           {x, 314.0f}, 14, VALUE);
  add_text(list, fmt::format("{:<15}{:.2f}", "PEPTIDE", particle->life_peptide_integrity),
           {x, 338.0f}, 14, VALUE);
  // Energy below zero is shown as 0.00; the particle itself is not changed.
  add_text(list, fmt::format("{:<15}{:.2f}", "ENERGY", std::max(particle->life_energy, 0.0f)),
           {x, 362.0f}, 14, VALUE);
  // The counters add up as one byte, wrapping as the stored total does.
  uint8_t stored = 0;
  // Counters of 200 and 100, for example, come to 300 - 256 = 44 and print as 44/20.
  for (uint8_t c : particle->life_storage) stored = static_cast<uint8_t>(stored + c);
  add_text(list, fmt::format("{:<15}{}/{}", "STORAGE", stored, LIFE_STORAGE_CAPACITY),
           {x, 386.0f}, 14, VALUE);
}

}  // namespace sorvane
