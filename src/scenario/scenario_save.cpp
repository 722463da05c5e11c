// The save's file work and its worker thread. POSIX calls stand in for the platform's file
// operations: fsync is the flush to disk, rename(2) replaces the final file in one step.
#include "scenario/scenario_save.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "scenario/scenario_json.h"
#include "scenario/scenario_text.h"

namespace sorvane {

struct SaveChannel {
  std::mutex mutex;
  std::optional<Status> outcome;
  bool sender_gone = false;
};

namespace {

// Every worker of the process, so that the program can wait for them before it exits.
struct Workers {
  std::mutex mutex;
  std::condition_variable done;
  uint64_t running = 0;
};

// Never destroyed: a worker that is still finishing while the process exits must not find
// its mutex and condition variable torn down under it by the static destructors.
Workers& workers() {
  static Workers* w = new Workers;
  return *w;
}

struct WorkerSlot {
  WorkerSlot() {
    std::lock_guard lock(workers().mutex);
    ++workers().running;
  }
  ~WorkerSlot() {
    std::lock_guard lock(workers().mutex);
    --workers().running;
    workers().done.notify_all();
  }
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
};

std::string errno_text(int err) { return std::strerror(err); }

Status run_save(SaveJob& job) {
  if (std::optional<std::string> bad = first_non_finite_value(job.scenario)) {
    return error(*bad);
  }
  std::string document = write_scenario_json(job.scenario);
  job.progress->percent.store(10);
  Status written = write_document(job.file, document, *job.progress);
  document = std::string();
  if (!written.ok()) return written;
  if (::fsync(job.file) != 0) return error(errno_text(errno));
  const int fd = std::exchange(job.file, -1);
  if (::close(fd) != 0) return error(errno_text(errno));
  if (::rename(job.temp_path.c_str(), job.final_path.c_str()) != 0) {
    return error(errno_text(errno));
  }
  job.progress->percent.store(100);
  return ok_status();
}

}  // namespace

SaveResultSender::SaveResultSender(std::shared_ptr<SaveChannel> channel)
    : channel_(std::move(channel)) {}

SaveResultSender::~SaveResultSender() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->sender_gone = true;
}

void SaveResultSender::send(Status outcome) {
  std::lock_guard lock(channel_->mutex);
  if (!channel_->outcome) channel_->outcome = std::move(outcome);
}

SaveChannelEnds make_save_channel() {
  auto channel = std::make_shared<SaveChannel>();
  return SaveChannelEnds{SaveResultSender(channel), channel};
}

uint64_t save_write_progress(uint64_t written, uint64_t total) {
  // 64-bit: a file of 100,000 particles (tens of MB) times 85 passes 32 bits.
  return written * 85 / std::max<uint64_t>(total, 1) + 10;
}

std::string scenario_temp_path(const std::string& folder, std::string_view stem) {
  return folder + "/." + std::string(stem) + ".json.tmp";
}

std::string scenario_final_path(const std::string& folder, std::string_view stem) {
  return folder + "/" + std::string(stem) + ".json";
}

Status write_document(int file, std::string_view data, SaveProgress& progress) {
  const uint64_t total = std::max<uint64_t>(data.size(), 1);
  uint64_t written = 0;
  while (written < data.size()) {
    const std::size_t chunk = std::min<std::size_t>(SAVE_CHUNK_BYTES, data.size() - written);
    std::size_t done = 0;
    while (done < chunk) {
      const ssize_t n = ::write(file, data.data() + written + done, chunk - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return error(errno_text(errno));
      }
      if (n == 0) return error("failed to write whole buffer");
      done += static_cast<std::size_t>(n);
    }
    written += chunk;
    progress.percent.store(save_write_progress(written, total));
  }
  return ok_status();
}

void save_worker_main(SaveJob job) {
  Status outcome = run_save(job);
  if (job.file >= 0) ::close(job.file);
  job.results.send(std::move(outcome));
}

Result<RunningSave> start_save(ScenarioFile scenario, const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return error(ec.message());
  const std::string stem = scenario_file_stem(scenario.name);
  const std::string temp_path = scenario_temp_path(folder, stem);
  // Whatever stands at the temporary name (a file left by a killed run, or a link planted
  // there) goes; the new file is then created exclusively, so no link is ever followed.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return error(errno_text(errno));
  const int fd =
      ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return error(errno_text(errno));

  SaveChannelEnds channel = make_save_channel();
  auto progress = std::make_shared<SaveProgress>();
  RunningSave running{channel.receiver, scenario.name, temp_path, progress};
  SaveJob job{std::move(scenario), fd, temp_path, scenario_final_path(folder, stem), progress,
              std::move(channel.sender)};
  try {
    auto slot = std::make_shared<WorkerSlot>();
    std::thread worker([job = std::move(job), slot]() mutable {
      ::pthread_setname_np(::pthread_self(), "scenario-save");
      save_worker_main(std::move(job));
    });
    worker.detach();
  } catch (const std::system_error& e) {
    // The job (and with it the open file) was never handed over: close and remove the
    // empty temporary file rather than leave it in the folder.
    ::close(fd);
    ::unlink(temp_path.c_str());
    return error(e.what());
  }
  return running;
}

SavePoll poll_save_result(RunningSave& save) {
  std::lock_guard lock(save.results->mutex);
  if (save.results->outcome) {
    Status s = std::move(*save.results->outcome);
    save.results->outcome.reset();
    if (s.ok()) return SavePoll{SavePollState::Succeeded, {}};
    return SavePoll{SavePollState::Failed, s.error()};
  }
  if (save.results->sender_gone) {
    return SavePoll{SavePollState::Failed, "save worker stopped unexpectedly"};
  }
  return SavePoll{};
}

void wait_for_running_saves() {
  std::unique_lock lock(workers().mutex);
  workers().done.wait(lock, [] { return workers().running == 0; });
}

}  // namespace sorvane
