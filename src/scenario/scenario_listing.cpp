// Folder listing with POSIX directory streams (the folder's own order), files opened
// without blocking and checked to be regular before any byte is read.
#include "scenario/scenario_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "json/json_prefix.h"
#include "scenario/scenario_text.h"

namespace sorvane {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Opens `path` for reading without blocking on a FIFO; fails for anything but a regular
// file of at most the size limit.
Result<int> open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return error(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return error(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return error(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > MAX_SCENARIO_FILE_BYTES) {
    ::close(fd);
    return error("file is larger than the largest scenario (256 MiB)");
  }
  // Reads of a regular file never block; plain blocking mode keeps stdio simple.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The leading "name" string of a file, or none.
std::optional<std::string> read_name(const std::string& path) {
  Result<int> fd = open_regular_file(path);
  if (!fd.ok()) return std::nullopt;
  std::FILE* file = ::fdopen(*fd, "rb");
  if (!file) {
    ::close(*fd);
    return std::nullopt;
  }
  JsonDocument doc;
  JsonError err;
  const JsonPrefixResult r = read_leading_member(file, "name", doc, err);
  std::fclose(file);
  if (r != JsonPrefixResult::Found || json_kind(doc, json_root()) != JsonKind::String) {
    return std::nullopt;
  }
  return std::string(json_text(doc, json_root()));
}

}  // namespace

bool has_json_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return false;
  return file_name.substr(dot + 1) == "json";
}

std::vector<ScenarioEntry> list_scenarios(const std::string& folder) {
  std::vector<ScenarioEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view file_name = e->d_name;
    if (!has_json_extension(file_name)) continue;
    std::string path = folder + "/" + std::string(file_name);
    std::optional<std::string> name = read_name(path);
    if (!name) {
      std::string stem(file_name.substr(0, file_name.rfind('.')));
      if (!is_valid_utf8(stem)) continue;
      name = std::move(stem);
    }
    entries.push_back(ScenarioEntry{std::move(*name), std::move(path)});
  }
  ::closedir(dir);
  if (entries.size() >= 2) {
    std::vector<std::pair<std::string, ScenarioEntry>> keyed;
    keyed.reserve(entries.size());
    for (ScenarioEntry& e : entries) keyed.emplace_back(lower_case(e.name), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
  }
  return entries;
}

Result<std::string> read_scenario_text(const std::string& path) {
  Result<int> fd = open_regular_file(path);
  if (!fd.ok()) return std::move(fd).take_error();
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(*fd);
      return error(errno_text(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (text.size() > MAX_SCENARIO_FILE_BYTES) {
      ::close(*fd);
      return error("file is larger than the largest scenario (256 MiB)");
    }
  }
  ::close(*fd);
  if (!is_valid_utf8(text)) return error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace sorvane
