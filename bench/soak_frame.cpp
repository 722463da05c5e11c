// Soak run of the program's frame at 100,000 painted particles, without the event loop:
// the real start-up steps, painting through the pointer tool's paint step, then frame
// after frame of the physics substeps, the post-step passes and (with an X display) the
// frame's drawing into a real window, for a given number of seconds.
//
// It watches for what would spoil a long session: a particle whose position, velocity or
// temperature is not finite, a frame that never ends (a watchdog thread ends the process
// when no frame has finished for a minute) and memory that keeps growing. A line every
// ten seconds and a summary at the end go to the output stream, with the resident peak, the
// frame that set it and the rigid-body pairs of that frame (a line also each time the peak
// has risen by 8 MiB); the exit status is 1 when a non-finite particle was seen.
//
//   soak_frame [--seconds S] [--frames N] [--no-draw] [--kinds sand,water,...]
//
// --frames ends the run after N frames (or S seconds, whichever comes first): the painted
// pile gathers contacts for a few hundred frames, and its memory with them, however long
// the frames take on a busy machine.
#include <SFML/Graphics/RenderWindow.hpp>
#include <SFML/Window/Event.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <malloc.h>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/app_setup.h"
#include "app/heap_policy.h"
#include "app/frame_drawing.h"
#include "app/painting.h"
#include "app/physics_clock.h"
#include "app/physics_substeps.h"
#include "app/pointer_tool.h"
#include "app/post_step_passes.h"
#include "base/numbers.h"
#include "resident_memory.h"

namespace {

using namespace sorvane;
using Clock = std::chrono::steady_clock;

struct SoakOptions {
  double seconds = 180.0;
  uint64_t frames = 0;  // 0: no limit
  bool draw = true;
  // A mix that keeps the step's every pass busy: grains, a liquid, rock, hot lava that
  // boils water and freezes into stone, and living microbes.
  std::vector<std::string> kinds{"sand", "water", "stone", "lava", "water", "microbe"};
};

SoakOptions read_options(int argc, char** argv) {
  SoakOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--frames" && i + 1 < argc) {
      o.frames = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--no-draw") {
      o.draw = false;
    } else if (a == "--kinds" && i + 1 < argc) {
      o.kinds.clear();
      std::string list = argv[++i];
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) o.kinds.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
  }
  if (o.kinds.empty()) o.kinds.push_back("sand");
  return o;
}

double resident_mib() {
  long pages_total = 0, pages_resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Bytes the allocator has handed out and not had back, over all its arenas: growth here
// is memory kept by the program, growth of the resident size alone is the allocator's.
double heap_in_use_mib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

std::size_t non_finite_particles(const World& world) {
  std::size_t bad = 0;
  for (const Particle& p : world.particles) {
    const bool ok = std::isfinite(p.position.x) && std::isfinite(p.position.y) &&
                    std::isfinite(p.velocity.x) && std::isfinite(p.velocity.y) &&
                    std::isfinite(p.temperature);
    bad += ok ? 0 : 1;
  }
  return bad;
}

// What the scene has become: particles per kind, the hottest one and the fastest speed.
std::string scene_summary(const World& world) {
  std::map<std::string_view, std::size_t> kinds;
  float hottest = -1e30f, fastest = 0.0f;
  for (const Particle& p : world.particles) {
    kinds[p.kind] += 1;
    hottest = std::max(hottest, p.temperature);
    fastest = std::max(fastest, std::hypot(p.velocity.x, p.velocity.y));
  }
  std::string s;
  for (const auto& [kind, n] : kinds) s += std::string(kind) + ":" + std::to_string(n) + " ";
  char tail[96];
  std::snprintf(tail, sizeof tail, "hottest=%.0f fastest=%.1f", hottest, fastest);
  return s + tail;
}

// The rigid-body world's sizes that follow the scene: contact pairs found in the last
// step, the pair room, and the colours the contact colouring runs passes for.
std::string rigid_body_summary(const AppState& app) {
  if (!app.rigid_bodies.state) return "no rigid-body state";
  const tarvik::RbdState& s = *app.rigid_bodies.state;
  char text[128];
  std::snprintf(text, sizeof text, "pairs=%u pair_room=%u colours=%u",
                s.last_readback_pair_count, s.pair_capacity, s.color_capacity);
  return text;
}

// The largest canvas (512 x 288 units) filled with strokes laid out on a grid, one kind per
// stroke in turn, until the particle limit stops the painting.
std::unique_ptr<AppState> painted_app(const SoakOptions& options) {
  auto app = std::make_unique<AppState>();
  choose_initial_tool(*app);
  app->canvas_resolution = 5;
  app->bounds = from_presets(app->canvas_resolution, 0);
  build_start_world(*app);
  start_rigid_bodies(*app);
  reset_clock_values(*app);
  app->input.window_width = 800.0f;
  app->input.window_height = 600.0f;
  app->camera = Camera{0.0f, 0.0f, 800.0f / (2.0f * app->bounds.half_width)};
  app->brush_radius = 30.0f;
  const float hw = app->bounds.half_width;
  const float hh = app->bounds.half_height;
  std::size_t stroke = 0;
  for (float y = -hh + 32.0f; y < hh - 20.0f; y += 58.0f) {
    for (float x = -hw + 32.0f; x < hw - 20.0f; x += 58.0f) {
      const std::string& kind = options.kinds[stroke % options.kinds.size()];
      paint_frame(*app, kind, {x, y});
      ++stroke;
      if (app->world.particles.size() >= MAX_PARTICLES) return app;
    }
  }
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  set_heap_policy();  // as the program sets it
  const SoakOptions options = read_options(argc, argv);
  std::unique_ptr<AppState> app = painted_app(options);
  std::printf("painted %zu particles, %zu bonds\n", app->world.particles.size(),
              app->world.bonds.size());

  std::unique_ptr<sf::RenderWindow> window;
  if (options.draw && std::getenv("DISPLAY") != nullptr) {
    window = std::make_unique<sf::RenderWindow>(sf::VideoMode(800, 600), "sorvane soak");
    app->particle_mesh = make_particle_renderer();
  }
  std::printf("drawing: %s\n", window ? "on" : "off");
  std::printf("peak after painting: %.1f MiB\n", bench::resident_peak_mib());
  std::fflush(stdout);

  // A frame that never ends is a freeze: no frame for a minute ends the run.
  std::atomic<int64_t> last_frame_end{Clock::now().time_since_epoch().count()};
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const Clock::time_point last{Clock::duration{last_frame_end.load()}};
      if (Clock::now() - last > std::chrono::seconds(60)) {
        std::printf("FROZEN: no frame finished for 60 s\n");
        std::fflush(stdout);
        std::_Exit(2);
      }
    }
  });

  const double rss_start = resident_mib();
  double rss_peak = rss_start;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_report = start;
  float frame_time = 1.0f / 60.0f;
  uint64_t frames = 0, substeps = 0, bad_frames = 0;
  double physics_ms = 0.0, draw_ms = 0.0, worst_frame_ms = 0.0;
  uint64_t window_frames = 0;
  double heap_after_first_frame = 0.0;
  double window_physics_ms = 0.0, window_draw_ms = 0.0;
  // Where the peak was set: the rigid-body world's contact records dominate the memory at
  // this size and follow its pair count, which the pile reaches at its own pace, so the
  // peak of a run says little without the pairs it was reached with.
  double peak = bench::resident_peak_mib(), peak_shown = peak;
  uint64_t peak_frame = 0;
  uint32_t peak_pairs = 0;

  for (;;) {
    const Clock::time_point t0 = Clock::now();
    if (std::chrono::duration<double>(t0 - start).count() >= options.seconds) break;
    if (options.frames != 0 && frames >= options.frames) break;
    // The frame time the program would read: the last frame's wall time, capped.
    app->frame_dt = capped_frame_time(frame_time);
    copy_settings_into_world(*app);
    substeps += step_physics(*app).substeps;
    post_step_passes(*app);
    const Clock::time_point t1 = Clock::now();
    if (window) {
      sf::Event event;
      while (window->pollEvent(event)) {
      }
      draw_frame(*window, *app);
    }
    const Clock::time_point t2 = Clock::now();
    last_frame_end.store(t2.time_since_epoch().count());

    const std::size_t bad = non_finite_particles(app->world);
    if (bad > 0) {
      ++bad_frames;
      if (bad_frames <= 5) {
        std::printf("frame %llu: %zu particles not finite\n",
                    static_cast<unsigned long long>(frames), bad);
      }
    }
    const double p_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double d_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    frame_time = static_cast<float>((p_ms + d_ms) / 1000.0);
    physics_ms += p_ms;
    draw_ms += d_ms;
    worst_frame_ms = std::max(worst_frame_ms, p_ms + d_ms);
    window_physics_ms += p_ms;
    window_draw_ms += d_ms;
    ++frames;
    ++window_frames;
    if (frames == 1) heap_after_first_frame = heap_in_use_mib();
    if (const double h = bench::resident_peak_mib(); h > peak) {
      peak = h;
      peak_frame = frames;
      peak_pairs = app->rigid_bodies.state ? app->rigid_bodies.state->last_readback_pair_count : 0;
      if (peak >= peak_shown + 8.0) {
        std::printf("frame %llu: peak %.1f MiB (resident %.1f MiB, heap %.1f MiB), %u pairs\n",
                    static_cast<unsigned long long>(frames), peak, resident_mib(),
                    heap_in_use_mib(), peak_pairs);
        std::fflush(stdout);
        peak_shown = peak;
      }
    }

    if (t2 - last_report >= std::chrono::seconds(10)) {
      const double rss = resident_mib();
      rss_peak = std::max(rss_peak, rss);
      const double n = static_cast<double>(window_frames);
      std::printf(
          "t=%5.0fs frames=%llu particles=%zu bonds=%zu physics=%.1fms draw=%.1fms "
          "rss=%.0fMiB heap=%.0fMiB\n  %s\n  %s\n",
          std::chrono::duration<double>(t2 - start).count(),
          static_cast<unsigned long long>(frames), app->world.particles.size(),
          app->world.bonds.size(), window_physics_ms / n, window_draw_ms / n, rss,
          heap_in_use_mib(),
          scene_summary(app->world).c_str(), rigid_body_summary(*app).c_str());
      std::fflush(stdout);
      window_frames = 0;
      window_physics_ms = window_draw_ms = 0.0;
      last_report = t2;
    }
  }
  done.store(true);
  watchdog.join();

  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double n = static_cast<double>(std::max<uint64_t>(frames, 1));
  const double rss_end = resident_mib();
  std::printf(
      "soak: %llu frames in %.0f s, %zu particles at the end, %.2f substeps per frame\n"
      "  per frame: physics %.1f ms, drawing %.1f ms, worst frame %.1f ms\n"
      "  memory: %.0f MiB after painting, %.0f MiB at the end, peak %.0f MiB; heap in use "
      "%.0f MiB after the first frame, %.0f MiB at the end\n"
      "  resident peak %.1f MiB (%.0f kB), set at frame %llu with %u rigid-body pairs\n"
      "  frames with a non-finite particle: %llu\n",
      static_cast<unsigned long long>(frames), wall, app->world.particles.size(),
      static_cast<double>(substeps) / n, physics_ms / n, draw_ms / n, worst_frame_ms,
      rss_start, rss_end, std::max(rss_peak, rss_end), heap_after_first_frame, heap_in_use_mib(),
      peak, peak * 1024.0, static_cast<unsigned long long>(peak_frame), peak_pairs,
      static_cast<unsigned long long>(bad_frames));
  return bad_frames == 0 ? 0 : 1;
}
