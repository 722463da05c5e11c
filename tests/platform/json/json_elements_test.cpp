// Element-by-element reading of a top-level array: order, early stop by the callback, and
// failures that are not the callback's.
#include "json/json_elements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane {
namespace {

// Checks that a top-level array is handed to a callback one element at a time. The callback
// records each element in a shared context and can end the reading through its return value. The
// tests then compare what was recorded and whether the reader finished, was stopped or failed.
struct Seen {
  std::vector<std::string> texts;
  std::vector<std::size_t> node_counts;
  std::size_t stop_after = 1000;
};

bool collect(void* context, const JsonDocument& doc, JsonRef element) {
  Seen& s = *static_cast<Seen*>(context);
  const JsonNode& n = json_node(doc, element);
  // An object is recorded by its first key, so it needs at least one member; other elements by
  // their text.
  s.texts.push_back(n.kind == JsonKind::Object ? std::string(json_key(doc, json_first_child(element)))
                                               : std::string(json_text(doc, element)));
  // For {"k": [1, 2, 3]} this is 6: root, object, inner array and three numbers.
  s.node_counts.push_back(doc.nodes.size());
  // The element is recorded before this check, so a limit of 1 still keeps the first one.
  return s.texts.size() < s.stop_after;
}

TEST(JsonElements, EachElementAloneAndInOrder) {
  Seen seen;
  JsonError err;
  ASSERT_EQ(parse_json_elements("[1, {\"k\": [1, 2, 3]}, \"s\"]\n", collect, &seen, err),
            JsonElementsResult::Done)
      << err.message;
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"1", "k", "s"}));
  // Earlier elements are dropped: the document holds the root and the current element.
  EXPECT_EQ(seen.node_counts, (std::vector<std::size_t>{2, 6, 2}));
}

TEST(JsonElements, CallbackStopsBeforeLaterBrokenText) {
  Seen seen;
  seen.stop_after = 1;
  JsonError err;
  // The stray braces are never reached, otherwise the result would be Failed.
  EXPECT_EQ(parse_json_elements("[1, 2, }}}", collect, &seen, err), JsonElementsResult::Stopped);
  EXPECT_EQ(seen.texts.size(), 1u);
}

TEST(JsonElements, FailuresOutsideTheCallback) {
  struct Case {
    const char* text;
    const char* message;
    std::uint64_t column;
  };
  // The default limit of 1000 keeps the callback from stopping, so failures come from the reader.
  // The column is the last byte read: "[1, " ends at 4.
  const Case cases[] = {
      {"{\"a\": 1}", "invalid type: map, expected a sequence", 1},
      {"  5", "invalid type: integer `5`, expected a sequence", 3},
      {"[1] [", "trailing characters", 5},
      {"[1, ", "EOF while parsing a list", 4},
  };
  for (const Case& c : cases) {
    Seen seen;
    JsonError err;
    EXPECT_EQ(parse_json_elements(c.text, collect, &seen, err), JsonElementsResult::Failed)
        << c.text;
    EXPECT_EQ(err.message, c.message) << c.text;
    EXPECT_EQ(err.line, 1u);
    EXPECT_EQ(err.column, c.column) << c.text;
  }
}

}  // namespace
}  // namespace sorvane
