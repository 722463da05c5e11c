// The frame loop's side of scenarios over a windowless application state: typing in the
// save dialog, the top bar's hit tests and routing, a load that fails or succeeds, CLEAR,
// and the handling of a save's outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app_setup.h"
#include "headless_app.h"
#include "app/pointer_tool.h"
#include "app/rigid_body_edits.h"
#include "app/save_dialog.h"
#include "app/scenario_snapshot.h"
#include "app/top_bar_clicks.h"
#include "rigid_bodies/body_readback.h"
#include "scenario/scenario_json.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

struct TopBarApp : HeadlessApp {
  // One left click at window point (x, y) through the top bar's routing.
  void click(float x, float y) {
    // Each click starts from a default FrameInput, so keys, typed text and other input set earlier
    // do not carry over into it.
    app.input = FrameInput{};
    app.input.left_pressed = true;
    app.mouse = {x, y};
    app.pointer_ui = app.mouse;
    // Reset before routing, so that a true value afterwards can only come from this click.
    app.ui_click_consumed = false;
    handle_top_bar_click(app);
  }
};

// Runs the test body inside a fresh working folder (saves go to ./scenarios).
struct InTempFolder {
  // Read before the constructor body changes the folder, since the destructor has to return there.
  fs::path old = fs::current_path();
  fs::path path;
  InTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "sorvane-app-scen-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    path = ::mkdtemp(pattern.data());
    fs::current_path(path);
  }
  // Leaves the folder before deleting it. Tests declare this object ahead of the app, so it is
  // destroyed after the app.
  ~InTempFolder() {
    fs::current_path(old);
    fs::remove_all(path);
  }
};

FrameInput typed(std::u32string text) {
  FrameInput in;
  in.typed_text = std::move(text);
  return in;
}

FrameInput key(Key k) {
  FrameInput in;
  in.keys_pressed[static_cast<std::size_t>(k)] = true;
  return in;
}

TEST(SaveDialog, TypingKeepsAtMost80CharactersAndNoControlCharacters) {
  SaveDialog d;
  d.error = "old message";
  // Tab, DEL, U+0085 and the carriage return are dropped, and U+00E9 is kept as its two UTF-8
  // bytes. A typed carriage return does not accept the dialog; only the Return key does.
  EXPECT_EQ(edit_save_dialog(d, typed(U"a\tb\x7F\x85\u00e9\r")), DialogOutcome::Open);
  EXPECT_EQ(d.name, "ab\xC3\xA9");
  EXPECT_FALSE(d.error);
  // The name already has 3 characters in 4 bytes, so 77 of the 100 fit: the limit counts
  // characters, not bytes.
  edit_save_dialog(d, typed(std::u32string(100, U'x')));
  EXPECT_EQ(d.name, "ab\xC3\xA9" + std::string(77, 'x')) << "the 81st character is dropped";
  // Backspace takes one whole character; on an empty name it only clears the message.
  SaveDialog e{"\xC3\xA9", std::nullopt};
  edit_save_dialog(e, key(Key::Backspace));
  EXPECT_EQ(e.name, "");
  e.error = "x";
  edit_save_dialog(e, key(Key::Backspace));
  EXPECT_FALSE(e.error);
}

TEST(SaveDialog, ReturnNeedsANonSpaceCharacterAndEscapeCancels) {
  // Spaces alone are refused with a message and the dialog stays open. One added letter is enough
  // for Return to accept the name.
  SaveDialog blank{"   ", std::nullopt};
  EXPECT_EQ(edit_save_dialog(blank, key(Key::Return)), DialogOutcome::Open);
  EXPECT_EQ(blank.error, "A name must contain a non-space character.");
  edit_save_dialog(blank, typed(U"a"));
  EXPECT_FALSE(blank.error) << "typing clears the message";
  EXPECT_EQ(edit_save_dialog(blank, key(Key::Return)), DialogOutcome::Accepted);
  FrameInput both = key(Key::Escape);
  both.keys_pressed[static_cast<std::size_t>(Key::Return)] = true;
  EXPECT_EQ(edit_save_dialog(blank, both), DialogOutcome::Cancelled) << "Escape wins";
}

TEST(TopBar, ButtonsAndListRowsIncludeTheirEdges) {
  // SETTINGS reaches from x 18 to 104 and y 6 to 52 with both edges included. The gap up to SAVE
  // at 108 belongs to no button.
  EXPECT_EQ(top_bar_button_at(18.0f, 6.0f), TopBarButton::Settings);
  EXPECT_EQ(top_bar_button_at(104.0f, 52.0f), TopBarButton::Settings);
  EXPECT_EQ(top_bar_button_at(106.0f, 30.0f), std::nullopt);
  EXPECT_EQ(top_bar_button_at(108.0f, 30.0f), TopBarButton::Save);
  EXPECT_EQ(top_bar_button_at(284.0f, 30.0f), TopBarButton::Load);
  EXPECT_EQ(top_bar_button_at(374.0f, 30.0f), TopBarButton::Clear);
  EXPECT_EQ(top_bar_button_at(200.0f, 53.0f), std::nullopt);
  // Rows are 28 high and start at y 60, so y 88 is both the end of row 0 and the start of row 1.
  EXPECT_EQ(scenario_list_row_at(240.0f, 88.0f, 5), 0u) << "a shared edge belongs to the first";
  EXPECT_EQ(scenario_list_row_at(240.0f, 89.0f, 5), 1u);
  // The twelfth row ends at 60 + 336 = 396. One unit lower there is nothing, even with 20 entries.
  EXPECT_EQ(scenario_list_row_at(240.0f, 60.0f + 28.0f * 12.0f, 20), 11u);
  EXPECT_EQ(scenario_list_row_at(240.0f, 60.0f + 28.0f * 12.0f + 1.0f, 20), std::nullopt);
  EXPECT_EQ(scenario_list_row_at(240.0f, 100.0f, 1), std::nullopt);
  EXPECT_EQ(scenario_list_row_at(290.0f, 70.0f, 1), std::nullopt);
}

TEST(TopBar, TheListTakesEveryClickAndClosesOnIt) {
  InTempFolder t;
  TopBarApp h;
  h.click(241.0f, 29.0f);  // LOAD
  EXPECT_TRUE(h.app.scenario_list_open);
  // The temporary folder is new and has no scenarios in it, so the open list is empty.
  EXPECT_TRUE(h.app.scenarios.empty());
  h.click(151.0f, 29.0f);  // SAVE while the list is open only closes it
  EXPECT_FALSE(h.app.scenario_list_open);
  EXPECT_FALSE(h.app.save_name);
  EXPECT_TRUE(h.app.ui_click_consumed);
  h.click(61.0f, 29.0f);  // SETTINGS opens the panel
  EXPECT_TRUE(h.app.settings_open);
  h.click(151.0f, 29.0f);  // with the panel open SAVE is not a top-bar button
  EXPECT_FALSE(h.app.save_name);
  h.app.input.window_width = 1200.0f;
  h.click(61.0f, 29.0f);
  EXPECT_FALSE(h.app.settings_open);
  h.click(151.0f, 29.0f);
  ASSERT_TRUE(h.app.save_name);
  EXPECT_TRUE(h.app.world.paused);
}

TEST(TopBar, AFailedLoadPrintsOneLineAndChangesNothing) {
  InTempFolder t;
  TopBarApp h;
  // Gives the world some content, so that a load that cleared it before failing would be noticed.
  paint_frame(h.app, "sand", {0.0f, 0.0f});
  const std::size_t painted = h.app.world.particles.size();
  ASSERT_GT(painted, 0u);
  fs::create_directory("scenarios");
  // The closing brace is left out on purpose, so the parser reaches the end of the input inside
  // the object.
  std::ofstream("scenarios/bad.json") << "{\"format_version\":1,\"name\":\"bad\"";
  h.click(241.0f, 29.0f);
  ASSERT_EQ(h.app.scenarios.size(), 1u);
  ::testing::internal::CaptureStderr();
  // y 74 is the middle of the first row, which spans 60 to 88.
  h.click(241.0f, 74.0f);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(err.rfind("Could not load scenario: EOF while parsing an object at line 1", 0), 0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(h.app.scenario_list_open);
  EXPECT_EQ(h.app.world.particles.size(), painted);
  // Each painted particle has one body. The other four are there without any particles, as the
  // count after CLEAR in the next test shows.
  EXPECT_EQ(live_body_count(h.app.rigid_bodies), painted + 4);
}

TEST(TopBar, LoadThenClear) {
  InTempFolder t;
  TopBarApp h;
  paint_frame(h.app, "sand", {0.0f, 0.0f});
  ScenarioFile f = scenario_snapshot(h.app, "one");
  // The file gets settings of its own, so the checks below can tell loaded values from those the
  // app had. 8k must arrive as index 4.
  f.settings.canvas_resolution = "8k";
  f.settings.sfx_volume = 0.25f;
  fs::create_directory("scenarios");
  std::ofstream("scenarios/one.json") << write_scenario_json(f);
  // Paused beforehand, so that the check after the load proves it sets the world running.
  h.app.world.paused = true;
  // Empties the world and its bodies first, so everything counted after the load must come from
  // the file.
  clear(h.app.world);
  rebuild_rigid_bodies(h.app, "test");
  h.click(241.0f, 29.0f);
  h.click(241.0f, 74.0f);
  EXPECT_FALSE(h.app.scenario_list_open);
  EXPECT_EQ(h.app.world.particles.size(), f.particles.size());
  EXPECT_EQ(live_body_count(h.app.rigid_bodies), f.particles.size() + 4);
  EXPECT_FALSE(h.app.world.paused);
  EXPECT_EQ(h.app.canvas_resolution, 4);
  EXPECT_EQ(h.app.sfx_volume, 0.25f);
  // 800 pixels over the full world width is the zoom at which the world just fills the window
  // across; the load must not leave the camera closer than that.
  EXPECT_LE(h.app.camera.zoom, 800.0f / (2.0f * h.app.bounds.half_width));

  h.app.settings_open = false;
  const float zoom = h.app.camera.zoom;
  h.click(331.0f, 29.0f);  // CLEAR
  EXPECT_TRUE(h.app.world.particles.empty());
  EXPECT_EQ(live_body_count(h.app.rigid_bodies), 4u);
  EXPECT_EQ(h.app.camera.zoom, zoom);
  EXPECT_EQ(h.app.sfx_volume, 0.25f) << "settings stay";
}

TEST(SaveFlow, FailureDeletesTheTemporaryFileAndReopensTheDialog) {
  InTempFolder t;
  TopBarApp h;
  paint_frame(h.app, "sand", {0.0f, 0.0f});
  fs::create_directories("scenarios/x.json/inside");  // the rename cannot replace a folder
  open_save_dialog(h.app);
  h.app.input = typed(U"x");
  update_save_dialog(h.app);
  // Typing and Return go in as two frames. The second closes the dialog and leaves a running save,
  // held in save_results.
  h.app.input = key(Key::Return);
  update_save_dialog(h.app);
  ASSERT_FALSE(h.app.save_name);
  ASSERT_TRUE(h.app.save_results);
  lock_input_while_saving(h.app);
  EXPECT_TRUE(h.app.input_locked);
  EXPECT_TRUE(h.app.world.paused);
  // Waits for the save to finish before polling, so that the single poll finds its outcome.
  wait_for_running_saves();
  poll_running_save(h.app);
  EXPECT_FALSE(h.app.save_results);
  ASSERT_TRUE(h.app.save_name);
  // The typed name comes back with the error, so the user can correct it without entering it
  // again.
  EXPECT_EQ(h.app.save_name->name, "x");
  ASSERT_TRUE(h.app.save_name->error);
  EXPECT_EQ(h.app.save_name->error->rfind("Save failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists("scenarios/.x.json.tmp"));
  // The pause set by the input lock is lifted with the outcome, even though the dialog is open
  // again.
  EXPECT_FALSE(h.app.world.paused);

  // Escape closes it and the world runs again.
  h.app.input = key(Key::Escape);
  update_save_dialog(h.app);
  EXPECT_FALSE(h.app.save_name);
  EXPECT_FALSE(h.app.world.paused);

  // A successful save lists the new scenario.
  open_save_dialog(h.app);
  h.app.save_name->name = " y ";
  h.app.input = key(Key::Return);
  update_save_dialog(h.app);
  wait_for_running_saves();
  poll_running_save(h.app);
  EXPECT_FALSE(h.app.save_name);
  EXPECT_FALSE(h.app.save_results);
  ASSERT_EQ(h.app.scenarios.size(), 2u);  // " y " and the folder x.json
  // The list shows the name with its spaces, while the file name is made without them.
  EXPECT_EQ(h.app.scenarios[0].name, " y ");
  EXPECT_TRUE(fs::exists("scenarios/y.json"));
}

}  // namespace
}  // namespace sorvane
