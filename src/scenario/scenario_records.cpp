// Mode texts to live values and back: exact, case-sensitive matches of the tables.
#include "scenario/scenario_records.h"

namespace sorvane {

namespace {

// The position in the table is the live value, so reordering entries changes what saved texts load
// as: "radial" gives 3. The cast to uint8_t loses nothing for tables of up to 256 entries.
template <std::size_t N>
std::optional<uint8_t> index_of(const std::array<std::string_view, N>& texts,
                                std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view canvas_mode_text(bool infinite) { return infinite ? "infinite" : "finite"; }

std::optional<uint8_t> gravity_mode_from_text(std::string_view text) {
  return index_of(GRAVITY_MODE_TEXTS, text);
}

// The inverse of `canvas_mode_text`; with just two values it needs no table, and an unknown text
// gives none rather than a default.
std::optional<bool> canvas_infinite_from_text(std::string_view text) {
  if (text == "finite") return false;
  if (text == "infinite") return true;
  return std::nullopt;
}

std::optional<uint8_t> border_mode_from_text(std::string_view text) {
  return index_of(BORDER_MODE_TEXTS, text);
}

std::optional<uint8_t> canvas_resolution_from_text(std::string_view text) {
  return index_of(CANVAS_RESOLUTION_TEXTS, text);
}

std::optional<uint8_t> aspect_ratio_from_text(std::string_view text) {
  // Older files name the round world "circular".
  if (text == "circular") return CIRCLE_ASPECT;
  // The table's last entry, "circle", sits at index 8, so it and the older spelling above both
  // give CIRCLE_ASPECT.
  return index_of(ASPECT_RATIO_TEXTS, text);
}

}  // namespace sorvane
