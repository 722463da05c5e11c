// The five tabs as lists of rows drawn in a fixed order. Row positions come from the row
// table (settings_rows.h), the same numbers the frame loop hit-tests; the value texts and
// knob fractions are the inverses of the slider mappings the frame loop applies on a drag.
#include "ui/settings_panel.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "ui/overlay_palette.h"
#include "ui/settings_rows.h"
#include "ui/settings_widgets.h"
#include "ui/text_fit.h"

namespace sorvane {
namespace {

using R = SettingsRow;

// Black at 48 percent opacity, laid down before the panel so that what lies behind it is dimmed
// but still visible.
constexpr Color OVERLAY = {0.0f, 0.0f, 0.0f, 0.48f};
constexpr Color CAPTION = {0.66f, 0.71f, 0.8f, 1.0f};
constexpr Color BUTTON = {0.25f, 0.26f, 0.29f, 1.0f};
constexpr Color PRESET_BUTTON = {0.2f, 0.25f, 0.28f, 1.0f};
constexpr Color LIST_ENTRY = {0.2f, 0.21f, 0.24f, 1.0f};
constexpr Color LIST_ENTRY_SELECTED = {0.4f, 0.43f, 0.49f, 1.0f};

// The position in each of these tables is the stored setting value: it selects the text on the
// button and the highlighted entry of the open list. Reordering a table relabels existing
// settings, and adding an entry lengthens the list that is drawn from it.
constexpr std::array<std::string_view, 4> GRAVITY_NAMES = {"POSITIVE (UP)", "NEGATIVE (DOWN)",
                                                           "ZERO", "RADIAL"};
constexpr std::array<std::string_view, 3> BORDER_NAMES = {"WALL", "WRAPAROUND", "VOID"};
constexpr std::array<std::string_view, 9> RESOLUTION_NAMES = {
    "720P", "1080P", "1440P", "4K", "8K", "16K", "32K", "64K", "128K"};
constexpr std::array<std::string_view, 9> ASPECT_NAMES = {"16:9", "4:3", "9:16", "2:1", "1:2",
                                                          "1:1", "1:3", "3:1", "CIRCLE"};
constexpr std::array<std::string_view, 3> DETAIL_NAMES = {"Fast", "Balanced", "High"};

// An index past the end gives an empty name, so a button or value text goes blank instead of
// reading beyond the table. BORDER_NAMES has three entries, so mode 3 already yields nothing.
template <size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, uint8_t i) {
  return i < N ? names[i] : std::string_view{};
}

glm::vec2 origin(const PanelRect& r) { return {r.x0, r.y0}; }
glm::vec2 extent(const PanelRect& r) { return {r.x1 - r.x0, r.y1 - r.y0}; }

// Floats hold whole numbers exactly up to 2^24, far above the 8192 at which the one slider using
// this ends, so its knob position loses nothing in the conversion.
float as_float(uint64_t v) { return static_cast<float>(v); }

// Everything a tab's drawing needs besides the view.
struct PanelDraw {
  // References only: the record is built inside draw_settings_panel for one call and must not
  // outlive that call's arguments or its layout.
  DrawList& list;
  const PanelLayout& p;
  const TextMeasure& measure;
  const SettingsPanelView& v;

  PanelRect row(R r) const { return settings_row_rect(p, r); }
  // Both limits are fixed to the panel and do not scroll. The visibility tests compare the row
  // rectangles against them.
  float body_top() const { return p.top + PANEL_HEADER; }
  float body_bottom() const { return p.top + PANEL_BODY_END; }
};

// A caption and its option button: "v" while the list is closed, "^" while it is open.
// The BORDER button sets its name and arrow smaller and closer to its edges.
void option_button(const PanelDraw& d, R caption, std::string_view caption_text, R button,
                   std::string_view name, bool open, bool border_style) {
  // Only the top left corner of the caption's rectangle counts; it is where the text baseline
  // starts.
  const PanelRect c = d.row(caption);
  add_text(d.list, caption_text, {c.x0, c.y0}, 14, CAPTION);
  const PanelRect b = d.row(button);
  add_rect(d.list, origin(b), extent(b), BUTTON);
  add_outline(d.list, origin(b), extent(b), 1.5f, PANEL_LINE);
  const std::string_view arrow = open ? "^" : "v";
  if (border_style) {
    add_text(d.list, name, {b.x0 + 10.0f, b.y0 + 28.0f}, 13, PANEL_WHITE);
    add_text(d.list, arrow, {b.x1 - 20.0f, b.y0 + 28.0f}, 14, PANEL_WHITE);
  } else {
    add_text(d.list, name, {b.x0 + 16.0f, b.y0 + 28.0f}, 15, PANEL_WHITE);
    add_text(d.list, arrow, {b.x1 - 31.0f, b.y0 + 28.0f}, 15, PANEL_WHITE);
  }
}

void list_entry_box(const PanelDraw& d, const PanelRect& r, bool selected) {
  add_rect(d.list, origin(r), extent(r), selected ? LIST_ENTRY_SELECTED : LIST_ENTRY);
  add_outline(d.list, origin(r), extent(r), 1.0f, PANEL_LINE);
}

// Text is placed by its baseline, so centring adds half the text height where a box would subtract
// it. In an entry 40 high, text 10 high gets its baseline at 25 and fills 15 to 25, leaving 15 on
// either side.
void centred_entry_name(const PanelDraw& d, const PanelRect& r, std::string_view name) {
  const TextExtent e = d.measure(name, 14);
  add_text(d.list, name, {r.x0 + (r.x1 - r.x0 - e.width) / 2.0f, r.y0 + (r.y1 - r.y0 + e.height) / 2.0f},
           14, PANEL_WHITE);
}

// The function passed in places each entry, so one loop serves lists of different shapes. The
// counter is a uint8_t, so a table must stay below 256 names or the loop would never end.
template <size_t N>
void centred_list(const PanelDraw& d, const std::array<std::string_view, N>& names,
                  uint8_t current, PanelRect (*rect)(const PanelLayout&, uint8_t)) {
  for (uint8_t i = 0; i < N; ++i) {
    const PanelRect r = rect(d.p, i);
    list_entry_box(d, r, i == current);
    centred_entry_name(d, r, names[i]);
  }
}

// The caller supplies both the finished value text and the knob position, with 0 at the left end
// and 1 at the right. Neither is checked against the other, so a changed range must be carried
// into the fraction by hand.
void slider(const PanelDraw& d, R row, std::string_view label, const std::string& value,
            float fraction, std::string_view help) {
  draw_slider_row(d.list, d.p, d.measure, d.row(row), label, value, fraction, help);
}

void toggle(const PanelDraw& d, R row, std::string_view label, bool on) {
  draw_toggle_row(d.list, d.p, d.measure, d.row(row), label, on);
}

// A note at a panel-relative baseline, scrolled with the body, no visibility test.
void note(const PanelDraw& d, float panel_y, std::string_view text) {
  add_text(d.list, text, {d.p.left + PANEL_INSET, scrolled_y(d.p, panel_y)}, 13, PANEL_WHITE);
}

// The PHYSICS tab's buttons and toggles below the sliders carry a note under them and are
// drawn only with room for it inside the body.
bool shown_with_note(const PanelDraw& d, const PanelRect& r) {
  // The 18 pixels below the row hold the note, whose baseline lies 16 under it, plus 2 for
  // descending letters. A row ending at 600 therefore needs a body that reaches at least 618.
  return r.y0 >= d.body_top() && r.y1 + 18.0f <= d.body_bottom();
}

void toggle_with_note(const PanelDraw& d, R row, std::string_view label, bool on,
                      std::string_view text) {
  const PanelRect r = d.row(row);
  // Leaving before anything is drawn makes the switch and its note appear and vanish together.
  if (!shown_with_note(d, r)) return;
  draw_toggle_row(d.list, d.p, d.measure, r, label, on);
  add_text(d.list, text, {r.x0, r.y1 + 16.0f}, 12, PANEL_WHITE);
}

// Builds its slider from plain shapes instead of going through draw_slider_row, and makes no
// visibility test. All heights hang from the row's top y: texts 8 above it, the track from 10 to
// 16 below, with ticks and knob both centred on 13.
void general_resolution_slider(const PanelDraw& d) {
  const PanelRect r = d.row(R::PhysicsResolutionSlider);
  const float x0 = r.x0;
  const float x1 = r.x1;
  const float y = r.y0;
  const float w = x1 - x0;
  // The resolution counts fifths: 3 gives 0.6, which on a track 500 wide fills 300 and puts the
  // knob there.
  const float f = static_cast<float>(d.v.physics_resolution) / 5.0f;
  add_text(d.list, "PHYSICS RESOLUTION", {x0, y - 8.0f}, 14, CAPTION);
  const std::string value = fmt::format("{}/5", d.v.physics_resolution);
  // Subtracting the measured width makes the text end exactly at the right edge of the track,
  // whatever its length.
  add_text(d.list, value, {x1 - d.measure(value, 14).width, y - 8.0f}, 14, PANEL_WHITE);
  add_rect(d.list, {x0, y + 10.0f}, {w, 6.0f}, BUTTON);
  add_rect(d.list, {x0, y + 10.0f}, {f * w, 6.0f}, PANEL_ACCENT);
  // Six ticks, one for each value from 0 to 5. Each is 2 wide and moved left by 1 to sit centred
  // on its value: tick 3 on a track 500 wide covers 299 to 301. They come after the fill and
  // before the knob, so the knob hides the tick it rests on.
  for (int i = 0; i <= 5; ++i) {
    add_rect(d.list, {x0 + static_cast<float>(i) * w / 5.0f - 1.0f, y + 7.0f}, {2.0f, 12.0f},
             PANEL_LINE);
  }
  add_polygon(d.list, {x0 + f * w, y + 13.0f}, 20, 8.0f, PANEL_WHITE);
}

void general_tab(const PanelDraw& d) {
  const SettingsPanelView& v = d.v;
  // The setting is stored the other way round, so the switch is on when the canvas is not
  // infinite. The BORDER row is absent from this function because it is drawn after the frame.
  toggle(d, R::FiniteCanvasToggle, "FINITE CANVAS", !v.infinite_canvas);
  toggle(d, R::BottomHeatToggle, "BOTTOM HEAT", v.bottom_heat_enabled);
  general_resolution_slider(d);
  toggle(d, R::LightRaysToggle, "LIGHT RAY SIMULATION", v.light_rays_enabled);
  option_button(d, R::CanvasResolutionCaption, "CANVAS RESOLUTION", R::CanvasResolutionButton,
                canvas_resolution_name(v.canvas_resolution), v.resolution_list_open, false);
  option_button(d, R::AspectRatioCaption, "ASPECT RATIO", R::AspectRatioButton,
                aspect_ratio_name(v.canvas_aspect_ratio), v.aspect_list_open, false);
}

// What GENERAL draws over the frame: the BORDER button stays visible where scrolling moves
// it over the header, and the open lists cover everything.
void general_after_frame(const PanelDraw& d) {
  const SettingsPanelView& v = d.v;
  option_button(d, R::BorderCaption, "BORDER", R::BorderButton, border_mode_name(v.border_mode),
                v.border_list_open, true);
  // Nothing here makes the three lists exclude each other. Should more than one be open, the later
  // one covers the earlier wherever they overlap.
  if (v.border_list_open) {
    for (uint8_t i = 0; i < BORDER_NAMES.size(); ++i) {
      const PanelRect r = border_option_rect(d.p, i);
      list_entry_box(d, r, i == v.border_mode);
      // Border names start at a fixed inset from the left, in line with the name on their button,
      // whereas the other lists go through centred_list.
      add_text(d.list, BORDER_NAMES[i], {r.x0 + 10.0f, r.y0 + 20.0f}, 13, PANEL_WHITE);
    }
  }
  if (v.resolution_list_open) {
    centred_list(d, RESOLUTION_NAMES, v.canvas_resolution, &canvas_resolution_option_rect);
  }
  if (v.aspect_list_open) {
    centred_list(d, ASPECT_NAMES, v.canvas_aspect_ratio, &aspect_ratio_option_rect);
  }
}

void physics_tab(const PanelDraw& d) {
  const SettingsPanelView& v = d.v;
  option_button(d, R::GravityModeCaption, "GRAVITY MODE", R::GravityModeButton,
                gravity_mode_name(static_cast<uint8_t>(v.gravity_mode)), v.gravity_list_open,
                false);
  // Strength runs from 0 to 5, so the normal 1.00x sits a fifth of the way along the track.
  slider(d, R::GravityStrengthSlider, "GRAVITY STRENGTH", fmt::format("{:.2f}x", v.gravity_strength),
         v.gravity_strength / 5.0f, "Applies to all gravity modes and particle gravity.");
  toggle(d, R::ParticleGravityToggle, "PARTICLE GRAVITY", v.particle_gravity_enabled);
  // The exponent runs from 0.5 to 3, hence the offset and the span of 2.5: an inverse square law,
  // 2.00, puts the knob at 1.5 / 2.5 = 0.6.
  slider(d, R::GravityFalloffSlider, "GRAVITY FALLOFF", fmt::format("r^-{:.2f}", v.gravity_falloff),
         (v.gravity_falloff - 0.5f) / 2.5f,
         "Distance exponent: lower values keep particle gravity effective farther.");
  slider(d, R::PressureHeatingSlider, "PRESSURE HEATING",
         fmt::format("{:.2f}x", v.pressure_heating_strength), v.pressure_heating_strength / 10.0f,
         "How strongly pressure raises particle temperature.");
  // Ambient air runs from -277 to 200 degrees, a span of 477. Zero degrees lands at 277 / 477,
  // about 0.58, so the knob is right of the middle there.
  slider(d, R::AmbientAirSlider, "AMBIENT AIR", fmt::format("{:.1f} C", v.ambient_temperature),
         (v.ambient_temperature + 277.0f) / 477.0f,
         "Particles slowly exchange heat with the environment.");
  // The range is 0 to 2, which puts the unscaled 1.00x in the middle.
  slider(d, R::MaterialRepulsionSlider, "MATERIAL REPULSION",
         fmt::format("{:.2f}x", v.material_repulsion_strength),
         v.material_repulsion_strength * 0.5f, "Scales material fluid and thermal repulsion.");
  slider(d, R::CollisionHeatSlider, "COLLISION HEAT",
         fmt::format("{:.2f}x", v.collision_heat_strength), v.collision_heat_strength / 10.0f,
         "Scales heat generated by relative-impact collisions.");

  const PanelRect heading = d.row(R::LossyHeading);
  // The heading is drawn only when all 20 pixels down to its baseline lie within the body, so it
  // is never cut at an edge.
  if (heading.y0 >= d.body_top() && heading.y0 + 20.0f <= d.body_bottom()) {
    add_text(d.list, "LOSSY PHYSICS OPTIMIZATIONS", {heading.x0, heading.y0 + 20.0f}, 15,
             PANEL_ACCENT);
  }
  const PanelRect preset = d.row(R::FastPresetButton);
  if (fast_preset_button_shown(d.p)) {
    add_rect(d.list, origin(preset), extent(preset), PRESET_BUTTON);
    add_outline(d.list, origin(preset), extent(preset), 1.5f, PANEL_LINE);
    constexpr std::string_view label = "APPLY 10K FAST PRESET";
    // Half of what the label leaves free goes on each side: between 100 and 500, a label 200 wide
    // starts at (100 + 500 - 200) / 2 = 200.
    const float w = d.measure(label, 15).width;
    add_text(d.list, label, {(preset.x0 + preset.x1 - w) / 2.0f, preset.y0 + 30.0f}, 15,
             PANEL_ACCENT);
    // The figures are fixed text and are not read from the preset, so a change to the preset's
    // values has to be repeated here.
    add_text(d.list, "60 Hz, 2 catch-up steps, 4 bond passes; enables options below.",
             {preset.x0, preset.y1 + 16.0f}, 12, PANEL_WHITE);
  }
  toggle_with_note(d, R::FastContactToggle, "FAST CONTACT SOLVER", v.lossy.fast_contacts,
                   "Fewer contact/bond passes; more compression and flex.");
  toggle_with_note(d, R::CoarseLocalToggle, "COARSE LOCAL PHYSICS", v.lossy.coarse_thermal,
                   "30 Hz heat, buoyancy and pressure; holds local forces.");
  toggle_with_note(d, R::CoarseChargingToggle, "COARSE GAS CHARGING", v.lossy.coarse_charge,
                   "30 Hz, quarter of gas pairs, compensated charge yield.");
}

void physics_after_frame(const PanelDraw& d) {
  // Only the list waits until after the frame. The GRAVITY MODE button belongs to the body pass,
  // unlike the BORDER button in GENERAL.
  if (!d.v.gravity_list_open) return;
  centred_list(d, GRAVITY_NAMES, static_cast<uint8_t>(d.v.gravity_mode),
               &gravity_mode_option_rect);
}

void perf_tab(const PanelDraw& d) {
  const SettingsPanelView& v = d.v;
  // Slider rows are addressed by number here. This tab uses 0 to 3 and the ADVANCED tab goes on
  // with 4 to 9, so the numbers form one sequence and a new row must not reuse one.
  const auto indexed = [&d](uint8_t row, std::string_view label, const std::string& value,
                            float fraction, std::string_view help) {
    draw_indexed_slider_row(d.list, d.p, d.measure, row, label, value, fraction, help);
  };
  // Shows the same physics_resolution value as the slider in GENERAL, with the same fifths, so the
  // two stay in step.
  indexed(0, "PHYSICS RESOLUTION", fmt::format("{}/5", v.physics_resolution),
          static_cast<float>(v.physics_resolution) / 5.0f,
          "Lower = fewer steps; less accurate physics.");
  // The budget runs from 4 to 32 ms, so 18 ms is the middle: 14 / 28 = 0.5. The text is rounded to
  // whole milliseconds but the knob is not, so it can move slightly while the number stands still.
  indexed(1, "PHYSICS BUDGET", fmt::format("{:.0f} ms", v.physics_budget_ms),
          (v.physics_budget_ms - 4.0f) / 28.0f, "4-32 ms/frame; one whole step is the minimum.");
  // The three levels 0, 1 and 2 fall on the left end, the middle and the right end.
  indexed(2, "PARTICLE DETAIL", std::string(render_detail_name(v.render_detail)),
          static_cast<float>(v.render_detail) * 0.5f, "GPU: edge smoothing. CPU: polygon detail.");
  indexed(3, "LIQUID FIDELITY", fmt::format("{}/{}", v.liquid_fidelity, 5),
          static_cast<float>(v.liquid_fidelity) / 5.0f,
          "Lower = fewer liquid contacts; faster fluid simulation.");
  toggle(d, R::ParticleOutlinesToggle, "PARTICLE OUTLINES", v.particle_outlines);
  toggle(d, R::LightningBranchesToggle, "LIGHTNING BRANCHES", v.lightning_detail);
  // Notes have fixed heights in the panel and are not tied to the rows above them; if the rows
  // move, these numbers must be moved as well.
  note(d, 499.0f, "Visual options do not change physics.");
  note(d, 519.0f, "Lower budget keeps UI responsive under load;");
  note(d, 535.0f, "simulation time may run more slowly.");
}

void advanced_tab(const PanelDraw& d) {
  const AdvancedPerformanceSettings& a = d.v.advanced;
  const PanelRect heading = d.row(R::AdvancedHeading);
  // Same test as for the PHYSICS heading, with 16 in place of 20 because this baseline lies 16
  // below the row's top.
  if (heading.y0 >= d.body_top() && heading.y0 + 16.0f <= d.body_bottom()) {
    add_text(d.list, "ADVANCED PERFORMANCE", {heading.x0, heading.y0 + 16.0f}, 16, PANEL_ACCENT);
  }
  const auto indexed = [&d](uint8_t row, std::string_view label, const std::string& value,
                            float fraction, std::string_view help) {
    draw_indexed_slider_row(d.list, d.p, d.measure, row, label, value, fraction, help);
  };
  // Each fraction in this tab is (value - minimum) / (maximum - minimum). Iterations run from 2 to
  // 12, so 7 gives 5 / 10 = 0.5.
  indexed(4, "BOND SOLVER ITERATIONS", fmt::format("{}", a.bond_iterations),
          (static_cast<float>(a.bond_iterations) - 2.0f) / 10.0f,
          "Lower = faster; bonded structures flex more.");
  // From 0.35 to 1: the smallest and most precise angle is at the left end.
  indexed(5, "GRAVITY OPENING ANGLE", fmt::format("{:.2f}", a.gravity_opening_angle),
          (a.gravity_opening_angle - 0.35f) / 0.65f,
          "Higher = faster, less precise particle gravity.");
  // From 5 to 60 checks a second, a span of 55; 16 Hz gives 11 / 55 = 0.2.
  indexed(6, "PHASE CHECK RATE", fmt::format("{} Hz", a.phase_checks_per_second),
          (static_cast<float>(a.phase_checks_per_second) - 5.0f) / 55.0f,
          "Lower = less work; transitions respond later.");
  // At least one step is the left end and eight the right, so the span is 7 and not 8.
  indexed(7, "MAX STEPS / FRAME", fmt::format("{}", a.max_substeps),
          (static_cast<float>(a.max_substeps) - 1.0f) / 7.0f,
          "Limits catch-up work; simulation may slow down.");
  // From 512 to 8192 particles: 4352 gives 3840 / 7680 = 0.5.
  indexed(8, "GPU COMPUTE MINIMUM", fmt::format("{} particles", a.gpu_min_particles),
          (as_float(a.gpu_min_particles) - 512.0f) / 7680.0f,
          "Fluids + heat use CPU below this count.");
  // From 0 to 1.5 pixels with no offset, so the left end is exactly the value that the help text
  // calls off.
  indexed(9, "SMALL-PARTICLE CULLING", fmt::format("{:.2f} px", a.min_render_radius),
          a.min_render_radius / 1.5f, "Hide smaller circles; 0 = off. Physics unchanged.");
}

void gpu_tab(const PanelDraw& d) {
  const SettingsPanelView& v = d.v;
  // The switches show the live values, also where they cannot be changed.
  toggle(d, R::GpuPhysicsToggle, "TARVIK GPU PHYSICS", v.gpu_physics);
  toggle(d, R::GpuFluidsToggle, "GPU FLUIDS + HEAT", v.gpu_fluid_forces);
  toggle(d, R::GpuCirclesToggle, "GPU CIRCLES", v.gpu_rendering);
  // The first three notes are 80 apart, one for each switch in the order drawn above; the two
  // after them apply to the tab as a whole.
  note(d, 178.0f, "Collisions and rigid-body integration.");
  note(d, 258.0f, "Fluids + heat; small workloads use the CPU.");
  note(d, 338.0f, "Shader-generated circles and outlines.");
  note(d, 396.0f, "CPU fallback uses multiple processor cores.");
  note(d, 416.0f, "Fluid compute also supports smaller GPUs.");
  const PanelRect status = d.row(R::GpuStatus);
  // Cut to the inset width, (right - left) - 56.
  const std::string fitted = fit_text_to_width(
      std::string(v.status), STATUS_TEXT_MAX_WIDTH,
      [&d](std::string_view s) { return d.measure(s, STATUS_TEXT_SIZE).width; });
  // The fitting above measures at STATUS_TEXT_SIZE, the size drawn here. With two different sizes
  // the cut would no longer match the width the text takes up.
  add_text(d.list, fitted, {status.x0, status.y0}, STATUS_TEXT_SIZE, PANEL_ACCENT);
  // The switch for GPU physics is drawn either way, so this line is what tells the user that the
  // device cannot run it.
  if (!v.gpu_physics_available) note(d, 454.0f, "Tarvik GPU is unavailable on this device.");
}

}  // namespace

// These lookups return views of string literals, which stay valid for the whole run, so callers
// may keep them. A value outside the table gives an empty view.
std::string_view gravity_mode_name(uint8_t mode) { return name_of(GRAVITY_NAMES, mode); }
std::string_view border_mode_name(uint8_t mode) { return name_of(BORDER_NAMES, mode); }
std::string_view canvas_resolution_name(uint8_t r) { return name_of(RESOLUTION_NAMES, r); }
std::string_view aspect_ratio_name(uint8_t aspect) { return name_of(ASPECT_NAMES, aspect); }
std::string_view render_detail_name(uint8_t detail) { return name_of(DETAIL_NAMES, detail); }

void draw_settings_panel(DrawList& list, LogicalScreen screen, float scroll,
                         const SettingsPanelView& view, const TextMeasure& measure) {
  // The content height depends on the tab, so the scroll state is made anew on each call. The same
  // state goes to set_current_settings_scroll and to panel_layout, so both work from the tab being
  // drawn.
  const SettingsScroll state{settings_content_height(view.tab), scroll};
  set_current_settings_scroll(state);
  const PanelLayout p = panel_layout(screen, state);
  // Sizes here are in panel units, so the screen is divided by the scale to be covered completely:
  // 1280 pixels at a scale of 0.5 take 2560 units.
  add_rect(list, {0.0f, 0.0f}, {screen.width / p.scale, screen.height / p.scale}, OVERLAY);
  add_rect(list, {p.left, p.top}, {PANEL_WIDTH, PANEL_HEIGHT}, PANEL_FILL);
  add_outline(list, {p.left, p.top}, {PANEL_WIDTH, PANEL_HEIGHT}, 2.0f, PANEL_LINE);
  const PanelDraw d{list, p, measure, view};
  // There is no default branch: a tab value not listed would leave the body empty and still get
  // its frame.
  switch (view.tab) {
    case SettingsTab::General:
      general_tab(d);
      break;
    case SettingsTab::Physics:
      physics_tab(d);
      break;
    case SettingsTab::Perf:
      perf_tab(d);
      break;
    case SettingsTab::Advanced:
      advanced_tab(d);
      break;
    case SettingsTab::Gpu:
      gpu_tab(d);
      break;
  }
  // The frame must follow the body, since it covers rows that have scrolled out past the body's
  // edges. Whatever has to lie on top of it goes into the second pass below, which only GENERAL
  // and PHYSICS have; an option list added to another tab would need one too.
  draw_settings_frame(list, p, measure, view.tab);
  if (view.tab == SettingsTab::General) general_after_frame(d);
  if (view.tab == SettingsTab::Physics) physics_after_frame(d);
}

}  // namespace sorvane
