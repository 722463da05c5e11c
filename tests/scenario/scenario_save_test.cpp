// Saving: the file appears under the stem and reads back; the progress arithmetic; what is
// at the temporary name never matters; failures keep the old file; and a save killed at
// any moment leaves the old file or the new one, never a mix.
#include "scenario/scenario_save.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "scenario/scenario_fixture.h"
#include "scenario/scenario_json.h"
#include "scenario/scenario_text.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using testing::sample_scenario;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "sorvane-save-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string folder() const { return (path / "scenarios").string(); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls like the frame loop until the outcome arrives.
SavePoll finish(RunningSave& save) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;) {
    SavePoll p = poll_save_result(save);
    if (p.state != SavePollState::Pending) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return SavePoll{SavePollState::Failed, "timed out"};
}

TEST(ScenarioSave, ProgressIsComputedIn64Bits) {
  // A document of 3 MiB + 1 byte goes in four chunks: 38, 66, 94, 95.
  const uint64_t total = 3 * SAVE_CHUNK_BYTES + 1;
  EXPECT_EQ(save_write_progress(1 * SAVE_CHUNK_BYTES, total), 38u);
  EXPECT_EQ(save_write_progress(2 * SAVE_CHUNK_BYTES, total), 66u);
  EXPECT_EQ(save_write_progress(3 * SAVE_CHUNK_BYTES, total), 94u);
  EXPECT_EQ(save_write_progress(total, total), 95u);
  // 60 MB times 85 does not fit 32 bits.
  EXPECT_EQ(save_write_progress(60'000'000, 60'000'000), 95u);
  EXPECT_EQ(save_write_progress(30'000'000, 60'000'000), 52u);
  EXPECT_EQ(save_write_progress(0, 0), 10u);
}

TEST(ScenarioSave, WritesTheFileUnderTheStemAndReplacesAnOldOne) {
  TempFolder t;
  ScenarioFile f = sample_scenario();
  f.name = "  a/b:c?  ";
  for (int round = 0; round < 2; ++round) {
    f.settings.brush_radius = 5.0f + round;
    Result<RunningSave> save = start_save(f, t.folder());
    ASSERT_TRUE(save.ok()) << save.error();
    EXPECT_EQ(save->name, f.name);
    const SavePoll p = finish(*save);
    ASSERT_EQ(p.state, SavePollState::Succeeded) << p.error;
    EXPECT_EQ(save->progress->percent.load(), 100u);
    const fs::path final_path = fs::path(t.folder()) / "a_b_c_.json";
    EXPECT_EQ(read_file(final_path), write_scenario_json(f));
    EXPECT_FALSE(fs::exists(fs::path(t.folder()) / ".a_b_c_.json.tmp"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(t.folder()), fs::directory_iterator()), 1);
}

TEST(ScenarioSave, WhatStandsAtTheTemporaryNameIsReplacedNotFollowed) {
  TempFolder t;
  fs::create_directories(t.folder());
  const fs::path victim = t.path / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path temp = fs::path(scenario_temp_path(t.folder(), "w"));
  fs::create_symlink(victim, temp);
  ScenarioFile f = sample_scenario();
  f.name = "w";
  Result<RunningSave> save = start_save(f, t.folder());
  ASSERT_TRUE(save.ok()) << save.error();
  ASSERT_EQ(finish(*save).state, SavePollState::Succeeded);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(fs::path(t.folder()) / "w.json"), write_scenario_json(f));

  // A stale temporary file of an earlier run does not disturb the next save either.
  std::ofstream(temp) << "stale stale stale stale stale stale stale stale stale stale";
  Result<RunningSave> again = start_save(f, t.folder());
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(finish(*again).state, SavePollState::Succeeded);
  EXPECT_EQ(read_file(fs::path(t.folder()) / "w.json"), write_scenario_json(f));
}

TEST(ScenarioSave, FailuresLeaveTheFinalFileAsItWas) {
  TempFolder t;
  fs::create_directories(t.folder());
  const fs::path final_path = fs::path(t.folder()) / "n.json";
  std::ofstream(final_path) << "old";
  ScenarioFile f = sample_scenario();
  f.name = "n";
  // A non-finite float would be written as null and never load again.
  f.particles[2].charge = std::nanf("");
  Result<RunningSave> save = start_save(f, t.folder());
  ASSERT_TRUE(save.ok()) << save.error();
  SavePoll p = finish(*save);
  EXPECT_EQ(p.state, SavePollState::Failed);
  EXPECT_EQ(p.error, "`charge` of particle 2 is not finite (nan)");
  EXPECT_EQ(read_file(final_path), "old");
  // The worker leaves the temporary file for the frame loop to delete after the outcome.
  EXPECT_TRUE(fs::exists(save->temp_path));

  // The rename fails when the final name is a folder that is not empty.
  f.particles[2].charge = 0.0f;
  f.name = "d";
  fs::create_directories(fs::path(t.folder()) / "d.json" / "inner");
  Result<RunningSave> blocked = start_save(f, t.folder());
  ASSERT_TRUE(blocked.ok()) << blocked.error();
  p = finish(*blocked);
  EXPECT_EQ(p.state, SavePollState::Failed);
  EXPECT_FALSE(p.error.empty());
  EXPECT_TRUE(fs::is_directory(fs::path(t.folder()) / "d.json" / "inner"));

  // The folder cannot be made where a file stands.
  std::ofstream(t.path / "file") << "x";
  Result<RunningSave> no_folder = start_save(f, (t.path / "file" / "scenarios").string());
  EXPECT_FALSE(no_folder.ok());
}

TEST(ScenarioSave, AWorkerThatEndsWithoutAnOutcomeIsReported) {
  SaveChannelEnds ends = make_save_channel();
  RunningSave save{ends.receiver, "x", "", std::make_shared<SaveProgress>()};
  EXPECT_EQ(poll_save_result(save).state, SavePollState::Pending);
  { SaveResultSender gone = std::move(ends.sender); }
  const SavePoll p = poll_save_result(save);
  EXPECT_EQ(p.state, SavePollState::Failed);
  EXPECT_EQ(p.error, "save worker stopped unexpectedly");
}

TEST(ScenarioSave, WaitingForRunningSavesLetsTheLastOneFinish) {
  TempFolder t;
  ScenarioFile f = sample_scenario();
  f.name = "exit";
  Result<RunningSave> save = start_save(f, t.folder());
  ASSERT_TRUE(save.ok());
  wait_for_running_saves();
  EXPECT_EQ(read_file(fs::path(t.folder()) / "exit.json"), write_scenario_json(f));
}

// A scenario of tens of megabytes, so that a kill lands during its build, its write or
// its flush as often as after its rename.
ScenarioFile big_scenario(float temperature) {
  ScenarioFile f = sample_scenario();
  f.name = "big";
  f.particles.resize(60000, f.particles[0]);
  for (std::size_t i = 0; i < f.particles.size(); ++i) {
    f.particles[i].position = {static_cast<float>(i) * 0.001f, temperature};
  }
  f.bonds.clear();
  return f;
}

TEST(ScenarioSave, KilledAtAnyMomentLeavesTheOldFileOrTheNewOne) {
  TempFolder t;
  const fs::path final_path = fs::path(t.folder()) / "big.json";
  std::string current;
  {
    Result<RunningSave> first = start_save(big_scenario(0.0f), t.folder());
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(finish(*first).state, SavePollState::Succeeded);
    current = read_file(final_path);
  }
  int olds = 0;
  int news = 0;
  // The last round is not killed: it lets the save finish.
  const int delays_ms[] = {0, 1, 3, 8, 15, 30, 60, 120, 250, 500, -1};
  for (std::size_t round = 0; round < std::size(delays_ms); ++round) {
    SCOPED_TRACE(delays_ms[round]);
    const float tag = static_cast<float>(round + 1);
    const std::string next = write_scenario_json(big_scenario(tag));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Result<RunningSave> save = start_save(big_scenario(tag), t.folder());
      if (save.ok()) wait_for_running_saves();
      ::_exit(save.ok() ? 0 : 1);
    }
    if (delays_ms[round] >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[round]));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = read_file(final_path);
    const bool old_file = now == current;
    const bool new_file = now == next;
    EXPECT_TRUE(old_file || new_file) << "a mix of " << now.size() << " bytes";
    olds += old_file;
    news += new_file;
    if (new_file) current = next;
  }
  EXPECT_EQ(current, write_scenario_json(big_scenario(static_cast<float>(std::size(delays_ms)))));
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}

}  // namespace
}  // namespace sorvane
