// Reading only up to one top-level member: the rest of the input is never parsed.
#include "json/json_prefix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace sorvane {
namespace {

struct PrefixCase {
  const char* text;
  JsonPrefixResult result;
  const char* name;  // the string read when found
};

TEST(JsonPrefix, ReadsTheMemberOrSaysWhyNot) {
  const PrefixCase cases[] = {
      // What follows the name is never looked at, even when it is broken.
      PrefixCase{R"({"format_version": 1, "name": "Dam Break", "particles": [1, 2,)",
                 JsonPrefixResult::Found, "Dam Break"},
      PrefixCase{R"({"name": "", garbage)", JsonPrefixResult::Found, ""},
      // Members before it are parsed (nested names do not count) and dropped.
      PrefixCase{R"({"a": {"name": "inner"}, "b": [{"name": 1}], "name": "outer"})",
                 JsonPrefixResult::Found, "outer"},
      PrefixCase{R"({"a": 1})", JsonPrefixResult::NotFound, ""},
      PrefixCase{R"([{"name": "x"}])", JsonPrefixResult::NotFound, ""},
      PrefixCase{R"("name")", JsonPrefixResult::NotFound, ""},
      PrefixCase{"", JsonPrefixResult::Failed, ""},
      PrefixCase{R"({"a": [1 2], "name": "x"})", JsonPrefixResult::Failed, ""},
      PrefixCase{"\xEF\xBB\xBF{\"name\": \"x\"}", JsonPrefixResult::Failed, ""}};
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument doc;
    JsonError err;
    JsonPrefixResult r = read_leading_member(std::string_view(c.text), "name", doc, err);
    ASSERT_EQ(r, c.result) << c.text << " " << err.message;
    if (r == JsonPrefixResult::Found) {
      ASSERT_EQ(json_kind(doc, json_root()), JsonKind::String);
      EXPECT_EQ(json_text(doc, json_root()), c.name);
    }
  }
}

TEST(JsonPrefix, NonStringValueIsReturnedForTheCallerToJudge) {
  JsonDocument doc;
  JsonError err;
  ASSERT_EQ(
      read_leading_member(std::string_view(R"({"name": {"x": [1]}, "y": })"), "name", doc, err),
      JsonPrefixResult::Found);
  EXPECT_EQ(json_kind(doc, json_root()), JsonKind::Object);
  EXPECT_EQ(json_count(doc, json_root()), 1u);
}

TEST(JsonPrefix, NulByteBeforeTheMemberFailsLikeTheWholeDocumentParse) {
  // A NUL byte looks like the end of input to the parser; the text's length tells them
  // apart, so the message and position match what parsing the whole text reports.
  const std::string texts[] = {std::string("{\"a\": \0 1, \"name\": \"x\"}", 23),
                               std::string("{\"a\": 1,\0 \"name\": \"x\"}", 22)};
  for (const std::string& text : texts) {
    JsonDocument whole;
    JsonError expected;
    ASSERT_FALSE(parse_json(text, whole, expected));
    JsonDocument doc;
    JsonError err;
    ASSERT_EQ(read_leading_member(std::string_view(text), "name", doc, err),
              JsonPrefixResult::Failed);
    EXPECT_EQ(err.message, expected.message);
    EXPECT_EQ(err.column, expected.column);
  }
}

TEST(JsonPrefix, FileIsReadOnlyUpToTheMember) {
  // A file far larger than one 8 KiB block whose tail is invalid: the name still reads,
  // and the file position shows the reader stopped within the first block.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::string text = R"({"format_version": 1, "name": "Big", "particles": [)";
  text += std::string(200000, '1');
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  JsonDocument doc;
  JsonError err;
  EXPECT_EQ(read_leading_member(f, "name", doc, err), JsonPrefixResult::Found) << err.message;
  EXPECT_EQ(json_text(doc, json_root()), "Big");
  EXPECT_LE(std::ftell(f), 8192);
  std::fclose(f);
}

}  // namespace
}  // namespace sorvane
