// The LOAD list of a folder and the reading of one file: extensions, names from the leading
// member or the stem, the sort, and files that are not regular or too large.
#include "scenario/scenario_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sorvane {
namespace {

namespace fs = std::filesystem;

// The folder lives as long as the object. A copy would delete the same folder in its own
// destructor, so tests keep one local object and do not pass it by value.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "sorvane-list-XXXXXX").string();
    // mkdtemp replaces the six X in place with a unique suffix, so it needs a writable buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  void write(const std::string& name, const std::string& text) const {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the test goes on.
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// Keeps the order of the list, so comparing the result checks the sort as well.
std::vector<std::string> names(const std::vector<ScenarioEntry>& list) {
  std::vector<std::string> out;
  for (const ScenarioEntry& e : list) out.push_back(e.name);
  return out;
}

TEST(ScenarioListing, MissingFolderGivesAnEmptyListAndCreatesNothing) {
  TempFolder t;
  const fs::path missing = t.path / "scenarios";
  EXPECT_TRUE(list_scenarios(missing.string()).empty());
  EXPECT_FALSE(fs::exists(missing));
}

TEST(ScenarioListing, NamesComeFromTheLeadingMemberOrTheStem) {
  TempFolder t;
  // The document breaks off inside `particles`, yet its name must be found, so the listing cannot
  // depend on parsing the whole file.
  t.write("a.json", R"({"format_version":1,"name":"Dam Break","particles":[{"trunc)");
  t.write("b.JSON", R"({"name":"upper"})");
  t.write(".c.json.tmp", R"({"name":"temporary"})");
  t.write(".json", R"({"name":"hidden"})");
  t.write("empty.json", "");
  t.write("array.json", R"([{"name":"x"}])");
  t.write("nameless.json", R"({"format_version":1})");
  t.write("number.json", R"({"name":42})");
  t.write("blank.json", R"({"name":""})");
  t.write("bom.json", "\xEF\xBB\xBF{\"name\":\"bom\"}");
  fs::create_directory(t.path / "z.json");
  // Opening a pipe for reading normally blocks until a writer appears, so the listing has to get
  // its name without waiting on it.
  ASSERT_EQ(::mkfifo((t.path / "fifo.json").c_str(), 0600), 0);
  // A sparse file past the size limit is listed under its stem without being parsed.
  {
    std::ofstream(t.path / "huge.json") << R"({"name":"huge")";
    fs::resize_file(t.path / "huge.json", MAX_SCENARIO_FILE_BYTES + 1);
  }
  const std::vector<ScenarioEntry> list = list_scenarios(t.path.string());
  // Ten of the thirteen entries are listed: `b.JSON`, `.c.json.tmp` and `.json` are passed over. A
  // blank name is kept as it is and sorts first, while a missing name or one that is not a string
  // gives the stem. "Dam Break" between "bom" and "empty" shows that case is ignored; by plain
  // bytes it would come before "array".
  EXPECT_EQ(names(list), (std::vector<std::string>{"", "array", "bom", "Dam Break", "empty",
                                                   "fifo", "huge", "nameless", "number", "z"}));
  for (const ScenarioEntry& e : list) {
    if (e.name == "Dam Break") {
      EXPECT_EQ(e.path, t.path.string() + "/a.json");
    }
  }
}

TEST(ScenarioListing, SortIgnoresCase) {
  TempFolder t;
  t.write("1.json", R"({"name":"beta"})");
  t.write("2.json", R"({"name":"Alpha"})");
  t.write("3.json", R"({"name":"\u00c9t\u00e9"})");
  t.write("4.json", R"({"name":"gamma"})");
  // The escapes are decoded to UTF-8, and the accented name comes after "gamma" instead of being
  // sorted as an e.
  EXPECT_EQ(names(list_scenarios(t.path.string())),
            (std::vector<std::string>{"Alpha", "beta", "gamma", "\xC3\x89t\xC3\xA9"}));
}

TEST(ScenarioListing, ReadingAFileRefusesWhatIsNotARegularFileOfBoundedSize) {
  TempFolder t;
  t.write("ok.json", "{}");
  // A lone 0xE9 byte is an accented e in Latin-1 but an incomplete sequence in UTF-8.
  t.write("latin1.json", "{\"name\":\"\xE9\"}");
  fs::create_directory(t.path / "dir.json");
  ASSERT_EQ(::mkfifo((t.path / "fifo.json").c_str(), 0600), 0);
  t.write("huge.json", "{}");
  // One byte over the limit. The added zero bytes are valid UTF-8, so only the size can cause the
  // refusal.
  fs::resize_file(t.path / "huge.json", MAX_SCENARIO_FILE_BYTES + 1);

  Result<std::string> ok = read_scenario_text((t.path / "ok.json").string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "{}");
  const std::pair<const char*, const char*> failures[] = {
      {"fifo.json", "not a regular file"},
      {"dir.json", "is a directory"},
      {"huge.json", "file is larger than the largest scenario (256 MiB)"},
      {"latin1.json", "stream did not contain valid UTF-8"},
      {"missing.json", "No such file or directory"}};
  for (const auto& [file, message] : failures) {
    SCOPED_TRACE(file);
    Result<std::string> r = read_scenario_text((t.path / file).string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
}  // namespace sorvane
