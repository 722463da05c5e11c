// The "scenarios" folder: its LOAD list and the safe reading of one scenario file.
//
// `list_scenarios` reads the folder, keeps the ".json" files, takes each display name from
// the file's leading "name" member (the rest of the file is never read) or falls back to
// the file stem, and sorts by lower-cased name. `read_scenario_text` reads one whole file
// for loading. Both open regular files only (a FIFO or device named *.json would block or
// never end) and neither reads a file larger than `MAX_SCENARIO_FILE_BYTES`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace sorvane {

inline constexpr const char* SCENARIO_FOLDER = "scenarios";

// The largest file loading reads. A save of the largest world (100,000 particles with a
// 40-character kind id and every float at its longest text, 300,000 bonds) is about 68 MB;
// the rest is room for files formatted by hand.
inline constexpr uint64_t MAX_SCENARIO_FILE_BYTES = 256ull << 20;

struct ScenarioEntry {
  std::string name;
  std::string path;  // folder + "/" + file name
};

// The LOAD list of `folder`, sorted by lower-cased name (stable). Never fails: a missing or
// unreadable folder gives an empty list.
std::vector<ScenarioEntry> list_scenarios(const std::string& folder = SCENARIO_FOLDER);

// The extension test of the listing: the text after the last ".", none for "..", a name
// without a ".", or a name whose only "." is its first character.
bool has_json_extension(std::string_view file_name);

// The whole text of a regular file of at most MAX_SCENARIO_FILE_BYTES, valid UTF-8.
Result<std::string> read_scenario_text(const std::string& path);

}  // namespace sorvane
