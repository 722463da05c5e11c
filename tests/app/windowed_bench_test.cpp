// The windowed benchmark's bookkeeping without a window: the warm-up, the recording of each
// frame, the verdict, the report's exact form and where its files go.
#include "app/windowed_bench.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json_document.h"
#include "particle_data/particle_registry.h"
#include "support/benchmark_report_keys.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as one string. A file that cannot be opened gives an empty string, not an
// error, so compare the result with text that is not empty.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private folder under /tmp, removed with everything in it.
struct TempFolder {
  std::string path;
  TempFolder() {
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/sorvane-bench-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

Particle particle(std::string_view kind, float x, float y) {
  Particle p;
  p.kind = particle_registry().ids[kind_index(particle_registry(), kind)];
  p.position = {x, y};
  p.temperature = 20.0f;
  return p;
}

BenchmarkRun run_with(double warmup, double seconds, const std::string& report) {
  BenchmarkOptions o;
  o.scene = "mixed";
  o.report_path = report;
  o.particle_count = 2;
  o.warmup = warmup;
  o.seconds = seconds;
  return make_benchmark_run(o);
}

TEST(BenchmarkPercentile, SortsInTotalOrderAndPicksTheCeilingIndex) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  // The zero-based index is ceil((n - 1) * p): 99 * 0.95 = 94.05 goes up to 95, the 96th value,
  // and 99 * 0.5 = 49.5 goes up to 50, the 51st. The input runs from 100 down to 1, so a pick
  // without sorting would give other numbers.
  EXPECT_EQ(percentile(hundred, 0.95), 96.0);  // the 96th smallest
  EXPECT_EQ(percentile(hundred, 0.5), 51.0);   // ceil(49.5)
  EXPECT_EQ(percentile({}, 0.95), 0.0);
  EXPECT_EQ(percentile({7.0}, 0.99), 7.0);
  // NaN sorts above every number, so it only shows at the top.
  EXPECT_EQ(percentile({NAN, 1.0, 2.0}, 0.5), 2.0);
  EXPECT_TRUE(std::isnan(percentile({NAN, 1.0, 2.0}, 1.0)));
}

TEST(BenchmarkVerdict, EachConditionAtItsBoundary) {
  struct Case {
    double p95, fps, ratio;
    bool valid;
    uint64_t minimum;
    bool passed;
  };
  const double limit = 1000.0 / 30.0;  // 33.333333333333336
  // The first row sits exactly on the limits and passes, so the bounds are inclusive. Each later
  // row breaks one condition and keeps the others. A NaN frame rate has to fail too, which holds
  // for a test written as fps >= 30 but not for one that rejects fps < 30.
  const Case cases[] = {
      {limit, 30.0, 0.95, true, 100, true},
      {std::nextafter(limit, 99.0), 60.0, 1.0, true, 100, false},
      {10.0, std::nextafter(30.0, 0.0), 1.0, true, 100, false},
      {10.0, 60.0, 0.9499, true, 100, false},
      {10.0, 60.0, 1.0, false, 100, false},
      {10.0, 60.0, 1.0, true, 99, false},
      {10.0, 60.0, 0.0, true, 100, false},  // no substep ran at all
      {10.0, NAN, 1.0, true, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(benchmark_passed(c.p95, c.fps, c.ratio, c.valid, c.minimum, 100), c.passed)
        << c.p95 << " " << c.fps << " " << c.ratio << " " << c.valid << " " << c.minimum;
  }
}

TEST(BenchmarkFiles, ScreenshotGoesBesideTheReportWithoutReplacingIt) {
  // Only the last extension is replaced, and a name without one gains .png. A report already
  // ending in .png gets a second one, since otherwise the image would overwrite the report.
  const std::pair<const char*, const char*> cases[] = {
      {"out/r.json", "out/r.png"},
      {"out/r", "out/r.png"},
      {"target/windowed-gas.json", "target/windowed-gas.png"},
      {"a.tar.gz", "a.tar.png"},
      {"out/r.png", "out/r.png.png"},
  };
  for (const auto& [report, shot] : cases) EXPECT_EQ(benchmark_screenshot_path(report), shot);
}

TEST(BenchmarkFiles, ReportPlaceIsCheckedWithoutCreatingIt) {
  TempFolder dir;
  const std::string existing = dir.path + "/old.json";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the check runs.
  std::ofstream(existing) << "x";
  EXPECT_TRUE(check_report_writable(dir.path + "/new.json").ok());
  EXPECT_TRUE(check_report_writable(existing).ok());
  EXPECT_EQ(read_text(existing), "x");  // the check leaves an existing report alone

  const Status missing = check_report_writable(dir.path + "/missing/r.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/missing"));
  EXPECT_FALSE(check_report_writable(dir.path).ok());              // a folder, not a file
  EXPECT_FALSE(check_report_writable(existing + "/r.json").ok());  // a file as a folder
  // The first check accepted this path, and it must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/new.json"));
}

TEST(BenchmarkRecording, WarmupFramesAreDroppedThenEveryFrameIsRecordedUntilTheReport) {
  TempFolder dir;
  const std::string report = dir.path + "/r.json";
  BenchmarkRun run = run_with(1.0, 1.0, report);
  World world;
  world.particles = {particle("water", 0, 0), particle("sand", 1, 0)};
  BenchmarkReportContext context;
  const BenchClock::time_point t0 = run.started_at;

  // Plays the part of the work inside a frame: the frame is started first, then its timings are
  // filled in, and benchmark_on_frame collects them afterwards.
  auto frame = [&](BenchClock::time_point start, double step_ms) {
    start_benchmark_frame(run, start);
    run.frame_step_ms.push_back(step_ms);
    run.frame_simulated_seconds = 0.25;
    run.frame_stage_ms[STAGE_FORCES] = 1.0;
    run.frame_force_stage_ms[0] = 0.5;
  };
  // A frame that ends just before the warm-up is over is not recorded, however much of it
  // lies after; the next frame top after it records.
  frame(t0 + 500ms, 3.0);
  benchmark_on_frame(run, 9.0, world, context, t0 + 999ms);
  EXPECT_TRUE(run.frame_ms.empty());
  frame(t0 + 999ms, 4.0);
  // The warm-up ends at t0 + 1000 ms. This frame starts 1 ms earlier but ends after it, so it
  // counts in full: 1500 - 999 = 501 ms.
  benchmark_on_frame(run, 7.0, world, context, t0 + 1500ms);
  ASSERT_EQ(run.frame_ms.size(), 1u);
  EXPECT_NEAR(run.frame_ms[0], 501.0, 1e-6);
  EXPECT_EQ(run.physics_ms, std::vector<double>{7.0});
  EXPECT_EQ(run.step_ms, std::vector<double>{4.0});
  // Both frames so far set 0.25 s, so a total of 0.25 and not 0.5 shows that the warm-up frame
  // added nothing; the stage times below work the same way.
  EXPECT_EQ(run.simulated_seconds, 0.25);
  EXPECT_EQ(run.stage_ms[STAGE_FORCES], 1.0);
  EXPECT_EQ(run.force_stage_ms[0], 0.5);
  EXPECT_FALSE(run.report_written);

  // A particle that goes bad and one lost count against the run.
  world.particles[1].velocity.y = NAN;
  world.particles.pop_back();
  world.particles.push_back(particle("sand", 1, 0));
  // The world holds two particles again when the frame ends, and this infinite temperature is what
  // makes valid_states false.
  world.particles[1].temperature = INFINITY;
  frame(t0 + 1500ms, 5.0);
  benchmark_on_frame(run, 7.0, world, context, t0 + 2000ms);  // warm-up + measured time
  EXPECT_EQ(run.frame_ms.size(), 2u);
  EXPECT_FALSE(run.valid_states);
  EXPECT_TRUE(run.report_written);
  EXPECT_TRUE(run.report_written_this_frame);
  EXPECT_TRUE(run.screenshot_pending);
  EXPECT_TRUE(std::filesystem::exists(report));

  // Reported: nothing more is recorded or written.
  std::filesystem::remove(report);
  frame(t0 + 2000ms, 6.0);
  benchmark_on_frame(run, 7.0, world, context, t0 + 3000ms);
  EXPECT_EQ(run.frame_ms.size(), 2u);
  EXPECT_FALSE(run.report_written_this_frame);
  // The file was removed before this frame, so a second write would bring it back.
  EXPECT_FALSE(std::filesystem::exists(report));
}

TEST(BenchmarkRecording, AReportThatCannotBeWrittenStopsWithoutAConsoleLine) {
  BenchmarkRun run = run_with(0.0, 1.0, "/tmp/sorvane-no-such-folder-for-reports/r.json");
  World world;
  BenchmarkReportContext context;
  // One call is enough: 2 s is past the zero warm-up and the 1 s of measuring, so the report is
  // due at once. The anchored pattern allows no other error output.
  EXPECT_EXIT(benchmark_on_frame(run, 0.0, world, context, run.started_at + 2s),
              ::testing::ExitedWithCode(1), "^write benchmark report: No such file or directory\n$");
}

TEST(BenchmarkReport, HasEveryKeySortedInItsExactForm) {
  BenchmarkRun run = run_with(0.0, 1.0, "unused.json");
  run.materials = {"water", "sand"};
  run.frame_ms = {10.0, 20.0, 30.0, 40.0};
  run.physics_ms = {1.0, 2.0, 3.0, 4.0};
  run.step_ms = {0.5, 1.5};
  run.simulated_seconds = 0.1;
  run.minimum_particles = 2;
  run.stage_ms[STAGE_WORKSPACE_DRAW] = 8.0;
  World world;
  world.particles = {particle("water", 0, 0), particle("sand", 3, 4), particle("water", 9, 9)};
  world.particles[1].velocity = {3.0f, 4.0f};
  world.particles[2].temperature = NAN;  // not a number: ignored by the maximum
  world.particles[0].temperature = 61.5f;
  BenchmarkReportContext context;
  context.status = "CPU physics mode";
  context.physics_resolution = 2;
  context.window_width = 1280;
  context.window_height = 800;

  const std::string text = benchmark_report_json(run, world, context);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"advanced\": {\n    \"bond_iterations\": 8,\n", 0), 0u);
  // Four frames totalling 100 ms give 40 fps, the two steps average 1.0 ms, and 8 ms of drawing
  // over four frames is 2.0. The top speed is the length of (3, 4). Single-precision values print
  // widened to double, so 0.62 becomes 0.6200000047683716.
  for (const char* line :
       {"\n    \"gravity_opening_angle\": 0.6200000047683716,\n", "\n  \"frames\": 4,\n",
        "\n  \"fps\": 40.0,\n", "\n  \"frame_ms_p50\": 30.0,\n", "\n  \"frame_ms_p95\": 40.0,\n",
        "\n  \"physics_dt_ms\": 16.666667938232422,\n", "\n  \"maximum_speed\": 5.0,\n",
        "\n  \"maximum_temperature\": 61.5,\n", "\n  \"step_ms_mean\": 1.0,\n",
        "\n  \"final_materials\": {\n    \"sand\": 1,\n    \"water\": 2\n  },\n",
        "\n  \"manual_input_disabled\": true,\n", "\n  \"gpu_label\": \"CPU physics mode\",\n",
        "\n  \"tarvik_backend\": \"CPU\",\n", "\n  \"window\": [\n    1280,\n    800\n  ]\n}",
        "\n    \"workspace_draw\": 2.0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }

  JsonDocument doc;
  JsonError err;
  ASSERT_TRUE(parse_json(text, doc, err)) << err.message;
  std::vector<std::string> keys;
  for (JsonRef member : json_children(doc, json_root())) {
    keys.emplace_back(json_key(doc, member));
  }
  // Comparing the lists checks order as well as presence, so a new report key must also go into
  // the shared list at its sorted place.
  EXPECT_EQ(keys, testing::benchmark_report_keys());
}

TEST(BenchmarkReport, EmptyWorldAndNoFramesWriteNullsWhereThereIsNoNumber) {
  BenchmarkRun run = run_with(0.0, 1.0, "unused.json");
  World world;
  const std::string text = benchmark_report_json(run, world, BenchmarkReportContext{});
  // Without particles or frames, the highest temperature and the frame rate have no value and
  // become null, while speed, bond error and step mean fall back to 0.0.
  for (const char* line : {"\"maximum_temperature\": null", "\"maximum_speed\": 0.0",
                           "\"fps\": null", "\"bond_relative_error_p95\": 0.0",
                           "\"step_ms_mean\": 0.0", "\"passed\": false"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

TEST(BenchmarkReport, ConsoleLineRoundsEachFigure) {
  BenchmarkRun run = run_with(0.0, 1.0, "unused.json");
  run.valid_states = false;
  BenchmarkSummary s;
  s.fps = 59.96;
  s.frame_p95 = 16.666;
  s.step_ms_mean = 2.0;
  s.simulation_speed_ratio = 0.99951;
  s.final_particles = 10000;
  // 59.96 rounds to 60.0, 16.666 to 16.67 and 0.99951 to 1.000. Scene and validity come from the
  // run, the figures and the particle count from the summary.
  EXPECT_EQ(windowed_line(run, s),
            "WINDOWED mixed: 60.0 fps, p95 16.67 ms, physics 2.00 ms/step, 1.000x simulation, "
            "10000 particles, valid=false");
}

}  // namespace
}  // namespace sorvane
