// Everything the frame function keeps from one frame to the next: the World and its
// rigid-body world, the live settings, the pointer and camera, the physics clock, the
// drawing cache and the smoke bookkeeping.
//
// Start-up fills it (app_main.cpp), then only the frame loop reads and changes it, on the
// main thread; other modules get parts of it by reference for one call. Window types stay
// out of this header: it is included by the logic that runs without a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/camera_input.h"
#include "app/copy_paste.h"
#include "app/frame_input.h"
#include "app/impact_sound_feed.h"
#include "app/launch_options.h"
#include "app/save_dialog.h"
#include "app/settings_ui_state.h"
#include "app/windowed_bench.h"
#include "sfx/sfx_update.h"
#include "batched_world.h"
#include "gpu_fluids.h"
#include "gpu_rays.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "particle_data/tool_palette.h"
#include "rigid_bodies/body_arrays.h"
#include "rigid_bodies/body_readback.h"
#include "rigid_bodies/physics_substep.h"
#include "scenario/scenario_listing.h"
#include "scenario/scenario_save.h"
#include "simulation/performance_settings.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"
#include "ui/camera.h"
#include "ui/layout.h"
#include "ui/overlay_text.h"
#include "ui/particle_renderer.h"

namespace sorvane {

struct SfxAudio;

using FrameClock = std::chrono::steady_clock;

// The status line and every performance setting, applied as a whole by a benchmark profile.
struct PerformanceState {
  std::string status = "GPU initialization pending";
  AdvancedPerformanceSettings advanced;
  float physics_budget_ms = 12.0f;
  LossyPhysicsSettings lossy;
  bool particle_outlines = true;
  bool lightning_detail = true;
  bool gpu_rendering = true;
  bool gpu_rendering_available = false;
  bool gpu_physics = false;
  bool gpu_physics_available = false;
  bool gpu_fluid_forces = false;
  bool gpu_fluid_forces_available = false;
  uint8_t active_perf_slider = 10;  // none
  uint8_t render_detail = 1;
  uint8_t liquid_fidelity = 5;
};

struct AppState {
  // simulation and rigid bodies
  World world;
  WorldBounds bounds;
  // The GPU context made at start-up (none in CPU mode or without a usable GPU), shared by
  // every GPU user; `rbd_gpu` is the rigid bodies' handle of it while they run on the GPU.
  // Both change only through gpu_startup.h, which keeps `backend` and `rbd_on_gpu` in step.
  std::shared_ptr<gpu::GpuContext> gpu;
  std::shared_ptr<gpu::GpuContext> rbd_gpu;
  tarvik::GpuDevice rbd_device;       // the rigid bodies' operations on `gpu`
  // The simulation's GPU passes on `gpu` (absent without one, or when building them
  // failed); the World's fluid link and `ray_tracer` point into them (gpu_passes_startup.h).
  std::unique_ptr<GpuFluids> gpu_fluids;
  std::unique_ptr<GpuRayTracer> gpu_rays;
  RayTracerLink ray_tracer;  // dispatch null: light rays are traced on the CPU
  tarvik::Backend backend;            // where the rigid bodies run (CPU until a GPU exists)
  bool rbd_on_gpu = false;            // the rigid bodies run on a GPU context
  tarvik::BatchedWorld rigid_bodies;  // particle i is body i + 4
  tarvik::BatchedPipeline rbd_kernels;
  ReadbackStaging readback_cache;
  SubstepArrays substep_arrays;  // the read-backs around each substep, storage kept

  PerformanceState performance;

  // live settings
  GravityMode gravity_mode = GravityMode::negative;
  bool particle_gravity_enabled = false;
  float ambient_temperature = 20.0f;
  float pressure_heating_strength = 1.0f;
  float material_repulsion_strength = 1.0f;
  float collision_heat_strength = 1.0f;
  uint8_t canvas_resolution = 1;
  uint8_t canvas_aspect_ratio = 0;
  bool infinite_canvas = false;
  uint8_t border_mode = 0;
  bool bottom_heat_enabled = false;
  uint8_t physics_resolution = 3;
  uint8_t pending_physics_resolution = 3;
  bool physics_resolution_changed = false;
  bool gases_faded = false;
  bool water_faded = false;
  bool light_rays_enabled = false;
  bool ray_paths_visible = false;
  bool grid_mode = false;
  float brush_radius = 3.5f;
  float sfx_volume = 0.0f;
  Tool selected_tool;
  ToolCategory selected_category;

  // panels
  bool settings_open = false;
  SettingsTab settings_tab = SettingsTab::General;
  float settings_scroll = 0.0f;
  SettingsUiState settings_ui;
  bool scenario_list_open = false;
  // scenarios: the LOAD list, the save dialog and the running save
  std::vector<ScenarioEntry> scenarios;
  std::optional<SaveDialog> save_name;
  std::optional<RunningSave> save_results;
  bool ui_click_consumed = false;

  // pointer, keys and camera
  FrameInput input;
  glm::vec2 mouse{0.0f, 0.0f};
  glm::vec2 last_mouse{0.0f, 0.0f};
  glm::vec2 mouse_delta{0.0f, 0.0f};
  glm::vec2 pointer_ui{0.0f, 0.0f};
  float frame_dt = 0.0f;
  Camera camera{0.0f, 0.0f, 7.5f};
  bool input_locked = false;
  bool edit_active = false;
  bool ctrl_held = false;
  bool left_held = false;
  bool right_held = false;
  std::optional<glm::vec2> last_tool_point;
  WheelRun wheel;
  bool ctrl_c_held = false;
  bool ctrl_v_held = false;
  // Whether the particle info panel is drawn: only a drawn panel takes the pointer.
  bool info_panel_drawn = false;

  // copy and paste
  std::optional<Clipboard> clipboard;
  EditMode edit_mode;
  bool edit_ended = false;
  std::optional<PendingPaste> pending_paste;
  std::vector<Particle> paste_preview;  // drawing scratch, kept so a steady preview allocates nothing

  // sound feed, benchmark and smoke runs
  ImpactSoundFeed impacts;
  bool sounds_loaded = false;  // the clips loaded: the sound update and the impact feed run
  std::shared_ptr<SfxAudio> sfx_audio;
  SfxState sfx;
  std::vector<AudioRequest> audio_requests;  // this frame's, kept to reuse its storage
  std::optional<BenchmarkRun> benchmark;  // present while a benchmark runs
  double last_physics_ms = 0.0;
  bool smoke_advanced_performance = false;
  bool smoke_physics_performance = false;
  bool smoke_run = false;
  int32_t smoke_frames = 0;

  // physics clock
  float physics_accumulator = 0.0f;
  float phase_accumulator = 1.0f / 30.0f;
  float last_substep_cost = 0.0f;
  float step_dt = 1.0f / 90.0f;
  float physics_budget_s = 0.012f;
  FrameClock::time_point physics_started_at{};

  // drawing cache
  ParticleRenderer particle_mesh;
  OverlayFontHandle font;  // empty when the embedded font would not load: no text then
};

}  // namespace sorvane
