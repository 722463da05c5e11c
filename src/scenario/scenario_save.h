// Saving a scenario without stalling the frame loop and without ever leaving a broken
// file under a scenario's name.
//
// The main thread calls `start_save` with a snapshot: it makes the folder, creates the
// temporary file ".<stem>.json.tmp" beside the final "<stem>.json" and starts a
// "scenario-save" thread that owns the snapshot and the open file. The worker refuses a
// snapshot holding a non-finite float (it would be written as null and never load), writes
// the document in chunks of 1 MiB while publishing a percentage, flushes it to disk, closes
// it and renames it over the final file, then sends one outcome. The frame loop polls the
// outcome once a frame without blocking; on failure it deletes the temporary file. The
// final file changes only at the rename, so at every moment it holds the old complete
// document or the new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scenario/scenario_records.h"

namespace sorvane {

// The running save's percentage: 0, 10 once the document is built, up to 95 while writing,
// 100 after the rename. Written by the worker, read by the frame loop.
struct SaveProgress {
  std::atomic<uint64_t> percent{0};
};

// The percentage after `written` of `total` bytes (total at least 1): 10 to 95.
uint64_t save_write_progress(uint64_t written, uint64_t total);

inline constexpr std::size_t SAVE_CHUNK_BYTES = 1u << 20;

struct SaveChannel;

// The sending end: carries exactly one outcome. Dropping it unsent tells the receiver the
// worker stopped without one.
class SaveResultSender {
 public:
  explicit SaveResultSender(std::shared_ptr<SaveChannel> channel);
  SaveResultSender(SaveResultSender&&) noexcept = default;
  SaveResultSender& operator=(SaveResultSender&&) noexcept = default;
  ~SaveResultSender();
  void send(Status outcome);

 private:
  std::shared_ptr<SaveChannel> channel_;
};

// A new one-message channel: its sending end and the receiver's handle.
struct SaveChannelEnds {
  SaveResultSender sender;
  std::shared_ptr<SaveChannel> receiver;
};
SaveChannelEnds make_save_channel();

enum class SavePollState : uint8_t { Pending, Succeeded, Failed };

struct SavePoll {
  SavePollState state = SavePollState::Pending;
  std::string error;  // Failed: the reason ("save worker stopped unexpectedly" when unsent)
};

// What the worker owns: the snapshot, the open temporary file, both paths, the shared
// progress and the sender.
struct SaveJob {
  ScenarioFile scenario;
  int file = -1;
  std::string temp_path;
  std::string final_path;
  std::shared_ptr<SaveProgress> progress;
  SaveResultSender results;
};

// The frame loop's handle on a running save.
struct RunningSave {
  std::shared_ptr<SaveChannel> results;
  std::string name;  // as typed
  std::string temp_path;
  std::shared_ptr<SaveProgress> progress;
};

// Paths of a save in `folder`: "<folder>/.<stem>.json.tmp" and "<folder>/<stem>.json".
std::string scenario_temp_path(const std::string& folder, std::string_view stem);
std::string scenario_final_path(const std::string& folder, std::string_view stem);

// Writes all of `data` to `file` in chunks of at most SAVE_CHUNK_BYTES, setting the
// progress after each chunk; retries partial and interrupted writes.
Status write_document(int file, std::string_view data, SaveProgress& progress);

// The worker's body: consumes the job, sends one outcome, never removes the temporary file.
void save_worker_main(SaveJob job);

// Prepares and starts a save of `scenario` under the stem of `name` in `folder`. Fails
// (having removed anything it created) when the folder, the temporary file or the thread
// cannot be made.
Result<RunningSave> start_save(ScenarioFile scenario, const std::string& folder = "scenarios");

// A non-blocking look at the outcome. After Succeeded or Failed the save is over.
SavePoll poll_save_result(RunningSave& save);

// Blocks until every save worker of the process has ended (called before the program
// exits, so closing the window during a save does not lose it).
void wait_for_running_saves();

}  // namespace sorvane
