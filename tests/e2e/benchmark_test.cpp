// The windowed benchmark and the performance smoke runs as a user starts them: each scene
// runs to its report, its picture and its one console line; a report folder that does not
// exist stops the run at once; the user's clicks do not reach a running benchmark; the two
// performance smoke runs leave their four pictures.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

// Before the harness: Xlib's True and False macros would clash with the JSON kinds.
#include "json/json_document.h"

#include "e2e/program_harness.h"
#include "support/benchmark_report_keys.h"

namespace sorvane::e2e {
namespace {

// Width and height from a PNG file's header; none when it is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::string& path) {
  const std::string bytes = read_file(path);
  // The width ends at byte 20 and the height at byte 24, so shorter content is turned away before
  // any index is read.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    uint32_t v = 0;
    // PNG stores numbers high byte first: 00 00 05 00 gives 5 * 256 = 1280, and 00 00 03 20 gives
    // 3 * 256 + 32 = 800. Without the cast, a byte of 0x80 or more would be sign-extended where
    // char is signed and spoil the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

struct ProgramRun {
  // The raw wait status, to be decoded with WIFEXITED and WEXITSTATUS. It stays empty when the
  // server did not start or the program did not end within the limit, so tests assert it before
  // they decode it.
  std::optional<int> status;
  std::string out;
  std::string err;
};

// The program with `args` on a fresh server, in `cwd`, until it ends (at most `limit`).
// `while_running` gets the display once the window is up.
ProgramRun run_program(const std::vector<std::string>& args, const std::string& cwd,
                std::chrono::seconds limit,
                const std::function<void(const std::string&)>& while_running = {}) {
  ProgramRun r;
  // Declared before the program, so it is destroyed after it.
  Child server;
  std::optional<std::string> display = start_xvfb(server, "1600x1000x24");
  EXPECT_TRUE(display) << "Xvfb did not start";
  // A fatal ASSERT needs a void function, so this one returns an empty status instead, and the
  // caller's own assertion on it ends the test.
  if (!display) return r;
  const std::string out = cwd + "/stdout.txt";
  const std::string err = cwd + "/stderr.txt";
  Child program;
  program.pid = start_program(*display, args, out, err, {}, cwd);
  EXPECT_GT(program.pid, 0);
  // The call comes right after the start and on this thread, so the callback has to wait for the
  // window itself. The limit below starts counting only when it returns.
  if (while_running) while_running(*display);
  r.status = program.wait_for(limit);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// An end by a signal does not count as success: WIFEXITED has to hold before the exit code means
// anything.
bool exited_ok(const ProgramRun& r) { return r.status && WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 0; }

TEST(WindowedBenchmark, EverySceneRunsToItsReportPictureAndLine) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  // The counts stay text because they serve twice: as a program argument and as part of the string
  // searched for in the report.
  const std::pair<const char*, const char*> scenes[] = {
      {"mixed", "400"},  {"gas", "200"},     {"solid", "200"},   {"liquid", "200"},
      {"organic", "200"}, {"biology", "200"}, {"granular", "200"}};
  for (const auto& [scene, count] : scenes) {
    WorkFolder work;
    // The report folder has to be there before the start; the next test shows that a run without
    // it stops.
    std::filesystem::create_directory(work.path + "/out");
    const ProgramRun r = run_program({"--benchmark-scene", scene, "--benchmark-count", count,
                               "--benchmark-seconds", "1", "--benchmark-warmup", "0",
                               "--benchmark-report", "out/r.json", "--benchmark-profile", "fast"},
                              work.path, std::chrono::seconds(120));
    ASSERT_TRUE(r.status) << scene << " did not end; stderr:\n" << r.err;
    EXPECT_TRUE(exited_ok(r)) << scene << "\nstderr:\n" << r.err;

    // Matches for example "WINDOWED gas: 60.0 fps, p95 16.67 ms, physics 1.25 ms/step, 1.000x
    // simulation, 200 particles, valid=true". Either value of valid passes, so the test holds the
    // form of the line and not the speed of the machine.
    const std::regex line(std::string("^WINDOWED ") + scene +
                          R"(: \d+\.\d fps, p95 \d+\.\d\d ms, physics \d+\.\d\d ms/step, )"
                          R"(\d+\.\d\d\dx simulation, \d+ particles, valid=(true|false)\n$)");
    EXPECT_TRUE(std::regex_search(r.out, line)) << scene << " wrote:\n" << r.out;

    const std::string report = read_file(work.path + "/out/r.json");
    JsonDocument doc;
    JsonError err;
    ASSERT_TRUE(parse_json(report, doc, err)) << scene << ": " << err.message << "\n" << report;
    // Compared as a sequence: a missing, extra, repeated or reordered key fails, not only a wrong
    // name.
    std::vector<std::string> found;
    for (JsonRef m : json_children(doc, json_root())) found.emplace_back(json_key(doc, m));
    EXPECT_EQ(found, testing::benchmark_report_keys()) << scene;
    // The closing comma is part of the search, so that a count of 2000 could not pass for 200.
    EXPECT_NE(report.find(std::string("\"requested_particles\": ") + count + ","),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"profile\": \"fast\""), std::string::npos);

    // An empty optional equals no size, so a file that is not a PNG fails here too.
    EXPECT_EQ(png_size(work.path + "/out/r.png"), std::make_pair(1280u, 800u)) << scene;
  }
}

TEST(WindowedBenchmark, AMissingReportFolderStopsBeforeTheRun) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  WorkFolder work;
  const auto started = Clock::now();
  const ProgramRun r = run_program({"--benchmark-scene", "mixed", "--benchmark-seconds", "25",
                             "--benchmark-report", "missing/r.json"},
                            work.path, std::chrono::seconds(60));
  ASSERT_TRUE(r.status) << "did not stop; stderr:\n" << r.err;
  // The measured time alone is 25 s, so an end within 20 s, server start included, cannot come
  // after a full run.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));  // not after the 30 s run
  // Both halves matter: the program must exit by itself with an error code, and a crash by a
  // signal does not pass.
  EXPECT_TRUE(WIFEXITED(*r.status) && WEXITSTATUS(*r.status) != 0);
  EXPECT_NE(r.err.find("write benchmark report: No such file or directory\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("WINDOWED"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(work.path + "/missing"));
}

TEST(WindowedBenchmark, ClicksDoNotReachARunningBenchmark) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  WorkFolder work;
  // Painting with the left button over the world would add particles; the run must end with
  // exactly its own.
  const ProgramRun r = run_program(
      {"--benchmark-scene", "granular", "--benchmark-count", "100", "--benchmark-seconds", "3",
       "--benchmark-warmup", "0", "--benchmark-report", "r.json"},
      work.path, std::chrono::seconds(120), [](const std::string& display) {
        Display* dpy = open_display(display);
        // A failed assertion in here leaves only the lambda; run_program still waits for the
        // program and collects its output.
        ASSERT_NE(dpy, nullptr);
        std::optional<Window> w = find_window(dpy, "sorvane", std::chrono::seconds(30));
        ASSERT_TRUE(w);
        const std::string id = std::to_string(*w);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Ten presses from x = 600 to 672, each held for 60 ms. With the half second before them
        // the sleeps add up to 1.1 s, against 3 measured seconds.
        for (int i = 0; i < 10; ++i) {
          xdotool(display, {"mousemove", "--window", id, std::to_string(600 + 8 * i), "400",
                            "mousedown", "1"});
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          xdotool(display, {"mouseup", "1"});
        }
        XCloseDisplay(dpy);
      });
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_TRUE(exited_ok(r)) << r.err;
  const std::string report = read_file(work.path + "/r.json");
  // Equal to the requested count: even one painted particle would change the number.
  EXPECT_NE(report.find("\"final_particles\": 100,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"manual_input_disabled\": true"), std::string::npos);
}

TEST(WindowedBenchmark, KeepOpenLeavesTheWindowAfterOneReport) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  WorkFolder work;
  // Started by hand because run_program waits for the program to end, and here it has to be looked
  // at while it still runs.
  Child server;
  std::optional<std::string> display = start_xvfb(server, "1600x1000x24");
  ASSERT_TRUE(display);
  const std::string out = work.path + "/stdout.txt";
  const std::string err = work.path + "/stderr.txt";
  Child program;
  program.pid = start_program(*display,
                              {"--benchmark-scene", "granular", "--benchmark-count", "100",
                               "--benchmark-seconds", "1", "--benchmark-warmup", "0",
                               "--benchmark-report", work.path + "/r.json",
                               "--benchmark-keep-open"},
                              out, err);
  ASSERT_GT(program.pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The loop ends on the line or on the deadline; the assertion after it tells which.
  while (read_file(out).find("WINDOWED") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(read_file(out).find("WINDOWED"), std::string::npos) << read_file(err);
  // Well past another measured second: still running, still one report.
  EXPECT_FALSE(program.wait_for(std::chrono::milliseconds(2500))) << read_file(err);
  const std::string text = read_file(out);
  // First and last occurrence coincide only when there is exactly one; the assertion above has
  // already ruled out none.
  EXPECT_EQ(text.find("WINDOWED"), text.rfind("WINDOWED")) << text;
  EXPECT_EQ(png_size(work.path + "/r.png"), std::make_pair(1280u, 800u));
}

TEST(PerformanceSmokeRuns, EachWritesItsTwoPictures) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  const std::pair<const char*, const char*> modes[] = {
      {"--smoke-advanced-performance", "advanced"}, {"--smoke-physics-performance", "physics"}};
  for (const auto& [option, name] : modes) {
    WorkFolder work;
    // The pictures go to "target" under the working folder, which the run needs beforehand, as the
    // next test shows.
    std::filesystem::create_directory(work.path + "/target");
    const ProgramRun r = run_program({option}, work.path, std::chrono::seconds(120));
    ASSERT_TRUE(r.status) << option << " did not end; stderr:\n" << r.err;
    EXPECT_TRUE(exited_ok(r)) << option << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find("sorvane smoke test passed: "), std::string::npos) << r.out;
    for (const char* shot : {"top", "scrolled"}) {
      const std::string path =
          work.path + "/target/" + name + "-performance-" + shot + ".png";
      // The smoke runs open the smaller 800 x 600 window.
      EXPECT_EQ(png_size(path), std::make_pair(800u, 600u)) << path;
    }
  }
}

TEST(PerformanceSmokeRuns, WithoutTheTargetFolderThePictureStopsTheRun) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  WorkFolder work;
  const ProgramRun r = run_program({"--smoke-physics-performance"}, work.path, std::chrono::seconds(120));
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_TRUE(WIFEXITED(*r.status) && WEXITSTATUS(*r.status) != 0);
  // The text after the colon, the reason for the failure, is left open.
  EXPECT_NE(r.err.find("save screenshot target/physics-performance-top.png: "), std::string::npos)
      << r.err;
  // The failed run must not have created the folder itself.
  EXPECT_FALSE(std::filesystem::exists(work.path + "/target"));
}

}  // namespace
}  // namespace sorvane::e2e
