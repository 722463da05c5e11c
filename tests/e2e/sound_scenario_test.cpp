// Sound as a user hears it: a scenario that sets a sound volume, with water and sand falling
// to the floor, is loaded from the top bar, and OpenAL's file driver shows that the program
// now plays sound, where before the load it played only silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// The scenario headers come before the harness: Xlib's macros (Status, True) clash.
#include "scenario/scenario_json.h"
#include "e2e/program_session.h"
#include "support/wav_mix.h"

namespace sorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Water and sand in a block above the floor of the default world, falling.
ScenarioFile water_and_sand(float sfx_volume) {
  ScenarioFile f;
  f.name = "water and sand";
  for (int i = 0; i < 600; ++i) {
    ScenarioParticle p;
    p.particle = i % 2 == 0 ? "water" : "sand";
    p.position = {static_cast<float>(i % 30) * 0.9f - 13.0f,
                  static_cast<float>(i / 30) * 0.9f - 4.0f};
    p.velocity = {0.0f, -6.0f};
    p.temperature = 20.0f;
    f.particles.push_back(p);
  }
  f.settings.sfx_volume = sfx_volume;
  return f;
}

// Starts the program in `dir` with its audio mixed into `wav`, waits `before` seconds,
// loads the first listed scenario when `load` is set, waits `after` seconds and closes the
// window.
test::WavMix play_and_load(const fs::path& dir, const std::string& wav, bool load, int before,
                           int after) {
  TestDisplay xvfb;
  const bool started = start_test_display(xvfb, "1024x768x24");
  EXPECT_TRUE(started) << "Xvfb did not start or took no connection";
  if (!started) return {};
  Display* dpy = xvfb.dpy;
  const std::string conf = (dir / "alsoft.conf").string();
  test::write_wave_driver_config(conf, wav);
  const std::string err = (dir / "stderr.txt").string();
  Child program;
  program.pid = start_program(xvfb.name, {}, (dir / "stdout.txt").string(), err,
                              {"ALSOFT_DRIVERS=wave", "ALSOFT_CONF=" + conf}, dir.string());
  std::optional<Window> w = place_window(xvfb.name, dpy, std::chrono::seconds(30));
  EXPECT_TRUE(w) << read_file(err);
  if (!w) return {};
  const std::string id = std::to_string(*w);
  std::this_thread::sleep_for(std::chrono::seconds(before));
  if (load) {
    // A busy machine may run one frame for both clicks, taking the second where the first
    // was: the row is clicked once the list shows, and the wait for sound starts once the
    // scenario's particles do.
    EXPECT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", id, "241", "29", "click", "1"}));
    EXPECT_TRUE(wait_until([&] { return scenario_list_shown(capture(dpy, *w)); },
                           std::chrono::seconds(30)));
    EXPECT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", id, "241", "74", "click", "1"}));
    EXPECT_TRUE(wait_until([&] { return particle_pixels(capture(dpy, *w)) > 400; },
                           std::chrono::seconds(60)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(after));
  close_window(dpy, *w);
  std::optional<int> status = program.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(err);
  EXPECT_EQ(read_file(err).find("SFX unavailable"), std::string::npos) << read_file(err);
  return test::read_wav_mix(wav);
}

TEST(ProgramSound, AScenarioWithASoundVolumeOverWaterAndSandIsHeard) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  const fs::path dir = temp_path("sorvane-sound-scenario");
  fs::remove(dir);
  fs::create_directories(dir / "scenarios");
  struct Case {
    float volume;
    bool heard;
  };
  for (const Case c : {Case{1.0f, true}, Case{0.0f, false}}) {
    std::ofstream(dir / "scenarios" / "water_and_sand.json", std::ios::trunc)
        << write_scenario_json(water_and_sand(c.volume));
    // Without the load the world is empty and the volume 0: a silent start.
    const test::WavMix start = play_and_load(dir, (dir / "start.wav").string(), false, 2, 0);
    const test::WavMix mix = play_and_load(dir, (dir / "mix.wav").string(), true, 1, 3);
    ASSERT_GT(mix.samples, 44100u) << "the file driver wrote nothing";
    if (c.heard) {
      EXPECT_GT(mix.peak, 200) << "volume " << c.volume;
    } else {
      EXPECT_EQ(mix.peak, 0) << "volume " << c.volume;
    }
    EXPECT_EQ(start.peak, 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorvane::e2e
