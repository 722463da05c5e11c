// Scenarios as a user keeps them: paint, SAVE under a name with characters a file name
// cannot hold, Return; the file appears under the cleaned stem. Quit, start again, LOAD the
// row: the world comes back, and saving it again gives every particle field, bond and
// setting bit for bit (the reaction clock aside, which runs on while the world shows).
// CLEAR empties the world. A save that cannot be written reopens the dialog with its
// message.
#include <gtest/gtest.h>

#include <filesystem>

// The scenario headers come before the harness: Xlib's macros (Status, True) clash.
#include "scenario/scenario_fixture.h"
#include "scenario/scenario_json.h"
#include "e2e/program_session.h"

namespace sorvane::e2e {
namespace {

namespace fs = std::filesystem;

TEST(ProgramScenarios, SaveQuitLoadAndClear) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  TestDisplay xvfb;
  ASSERT_TRUE(start_test_display(xvfb, "1024x768x24")) << "Xvfb did not start or took no connection";
  Display* dpy = xvfb.dpy;
  const fs::path dir = temp_path("sorvane-scenarios");
  fs::remove(dir);
  fs::create_directory(dir);
  const std::string out = temp_path("sorvane-scen-out");

  // ---- first run: paint, save under "a/b:c?" ----
  Session first;
  first.display = xvfb.name;
  first.dpy = dpy;
  first.err = temp_path("sorvane-scen-err1");
  ASSERT_TRUE(start_session(first, dir, out)) << read_file(first.err);
  // Stone first (the SOLID tab selects it): its particles bond, so the file and the round
  // trip below carry bonds too. Then water, the LIQUID tab's first material.
  ASSERT_TRUE(first.choose_tab(399)) << "SOLID not chosen; stderr:\n" << read_file(first.err);
  // Held until the stone shows: a busy machine may draw few frames a second.
  ASSERT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", first.id, "300", "230", "mousedown", "1"}));
  ASSERT_TRUE(wait_until([&] { return stone_pixels(first.shot(), TOP_Y, FLOOR_Y) > 600; },
                         std::chrono::seconds(60)))
      << "no stone painted; stderr:\n" << read_file(first.err);
  ASSERT_TRUE(xdotool(xvfb.name, {"mouseup", "1"}));
  ASSERT_TRUE(first.choose_tab(128)) << "LIQUID not chosen; stderr:\n" << read_file(first.err);
  // Stone bonds where its particles lie packed. A busy machine runs few steps while the water
  // is painted, so the world could be saved with the stone still falling apart in the air:
  // wait until it has come down (the pointer, on the tab now, no longer shows the brush).
  ASSERT_TRUE(wait_until(
      [&] {
        const Screenshot shot = first.shot();
        return stone_pixels(shot, TOP_Y, 330) == 0 && stone_pixels(shot, 330, FLOOR_Y) > 300;
      },
      std::chrono::seconds(60)))
      << "the stone did not come down; stderr:\n" << read_file(first.err);
  ASSERT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", first.id, "450", "230", "mousedown", "1"}));
  ASSERT_TRUE(wait_until([&] { return particle_pixels(first.shot()) > 400; },
                         std::chrono::seconds(60)))
      << "nothing painted; stderr:\n" << read_file(first.err);
  // Release and open the dialog at once: the world pauses with the particles in the air.
  ASSERT_TRUE(xdotool(xvfb.name, {"mouseup", "1", "mousemove", "--window", first.id, "151", "29",
                                 "click", "1"}));
  ASSERT_TRUE(wait_until([&] { return first.dialog_shown(); }, std::chrono::seconds(30)))
      << "no save dialog; stderr:\n" << read_file(first.err);
  ASSERT_TRUE(xdotool(xvfb.name, {"type", "--window", first.id, "a/b:c?"}));
  ASSERT_TRUE(xdotool(xvfb.name, {"key", "--window", first.id, "Return"}));
  const fs::path saved = dir / "scenarios" / "a_b_c_.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(saved); }, std::chrono::seconds(60)))
      << "no file; stderr:\n" << read_file(first.err);
  // The outcome: the overlay is gone and no dialog came back.
  ASSERT_TRUE(wait_until([&] { return !first.dialog_shown(); }, std::chrono::seconds(30)));
  Result<ScenarioFile> written = read_scenario_file(slurp(saved));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->name, "a/b:c?");
  ASSERT_GT(written->particles.size(), 10u);
  EXPECT_GT(written->bonds.size(), 10u) << "the stone formed no bonds";
  EXPECT_FALSE(fs::exists(dir / "scenarios" / ".a_b_c_.json.tmp"));

  close_window(dpy, first.window);
  std::optional<int> status = first.program.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the program did not end on close";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // A time scale of 0 (edited by hand) holds the loaded world still, so that saving it
  // again shows exactly what the load produced.
  std::string text = slurp(saved);
  const std::string from = "\"time_scale\":1.0";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "\"time_scale\":0.0");
  std::ofstream(saved, std::ios::binary | std::ios::trunc) << text;
  Result<ScenarioFile> expected = read_scenario_file(text);
  ASSERT_TRUE(expected.ok());

  // ---- second run: LOAD the row, save it again, CLEAR ----
  Session second;
  second.display = xvfb.name;
  second.dpy = dpy;
  second.err = temp_path("sorvane-scen-err2");
  ASSERT_TRUE(start_session(second, dir, out)) << read_file(second.err);
  EXPECT_EQ(particle_pixels(second.shot()), 0);
  ASSERT_TRUE(second.click(241, 29));  // LOAD
  // A busy machine may run one frame for both clicks: click the row once the list shows.
  ASSERT_TRUE(wait_until([&] { return second.list_shown(); }, std::chrono::seconds(30)))
      << "no scenario list; stderr:\n" << read_file(second.err);
  ASSERT_TRUE(second.click(241, 74));  // row 0
  ASSERT_TRUE(wait_until([&] { return particle_pixels(second.shot()) > 400; },
                         std::chrono::seconds(60)))
      << "nothing loaded; stderr:\n" << read_file(second.err);
  ASSERT_TRUE(second.click(151, 29));  // SAVE
  ASSERT_TRUE(wait_until([&] { return second.dialog_shown(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(xdotool(xvfb.name, {"type", "--window", second.id, "copy"}));
  ASSERT_TRUE(xdotool(xvfb.name, {"key", "--window", second.id, "Return"}));
  const fs::path copy = dir / "scenarios" / "copy.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(copy); }, std::chrono::seconds(60)));
  Result<ScenarioFile> again = read_scenario_file(slurp(copy));
  ASSERT_TRUE(again.ok()) << again.error();
  again->name = expected->name;
  // The reaction clocks run on frame time, not on the time scale, so they have moved on by
  // the frames between the load and the second save; every other value stands still.
  ASSERT_EQ(again->particles.size(), expected->particles.size());
  for (std::size_t i = 0; i < again->particles.size(); ++i) {
    const double before = expected->particles[i].zaltrium_decay_elapsed;
    const double after = again->particles[i].zaltrium_decay_elapsed;
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, 600.0);
    again->particles[i].zaltrium_decay_elapsed = before;
  }
  testing::expect_same_scenario(*again, *expected);

  ASSERT_TRUE(wait_until([&] { return !second.dialog_shown(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(second.click(331, 29));  // CLEAR
  EXPECT_TRUE(wait_until([&] { return particle_pixels(second.shot()) == 0; },
                         std::chrono::seconds(30)));

  // A save whose file cannot be put in place brings the dialog back with the reason.
  fs::create_directories(dir / "scenarios" / "blocked.json" / "inside");
  ASSERT_TRUE(second.click(151, 29));
  ASSERT_TRUE(wait_until([&] { return second.dialog_shown(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(xdotool(xvfb.name, {"type", "--window", second.id, "blocked"}));
  ASSERT_TRUE(xdotool(xvfb.name, {"key", "--window", second.id, "Return"}));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(wait_until([&] { return second.dialog_shown(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(dir / "scenarios" / ".blocked.json.tmp"));
  EXPECT_FALSE(second.program.wait_for(std::chrono::milliseconds(1)).has_value())
      << "the program ended; stderr:\n" << read_file(second.err);

  fs::remove_all(dir);
  std::remove(out.c_str());
  std::remove(first.err.c_str());
  std::remove(second.err.c_str());
}

}  // namespace
}  // namespace sorvane::e2e
