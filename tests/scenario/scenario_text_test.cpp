// File stems from typed names, blank names, and the lower case of sort keys.
#include "scenario/scenario_text.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(ScenarioText, FileStemOfATypedName) {
  const std::pair<std::string, std::string> cases[] = {
      {"  My world  ", "My world"},
      {"a/b:c?", "a_b_c_"},
      {"\"*<>|\\", "______"},
      {"...", "scenario"},
      {"", "scenario"},
      {". a", " a"},
      {"a.", "a"},
      {"\t x \xE3\x80\x80", "_ x"},  // the tab is a control character; the space trimmed
      {"a\x7F" "b\xC2\x85" "c", "a_b_c"},      // DEL and U+0085 are control characters
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // other characters stay
      {std::string(79, 'x') + "\xC3\xA9" + "yz", std::string(79, 'x') + "\xC3\xA9"},
  };
  for (const auto& [name, stem] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(scenario_file_stem(name), stem);
  }
  // Two names that differ only in replaced characters share a file.
  EXPECT_EQ(scenario_file_stem("a:b"), scenario_file_stem("a?b"));
}

TEST(ScenarioText, BlankNamesAndCharacterCounts) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("   "));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE2\x80\x83"));  // no-break space, em space
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not white space
  EXPECT_EQ(character_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(ScenarioText, LowerCaseForSortKeys) {
  EXPECT_EQ(lower_case("Dam BREAK"), "dam break");
  EXPECT_EQ(lower_case("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
}

}  // namespace
}  // namespace sorvane
