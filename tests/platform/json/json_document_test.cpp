// Parsing into the node array: structure, decoded strings, raw numbers, and the messages
// and positions of syntax errors.
#include "json/json_document.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <span>

#include "json/json_elements.h"
#include "json/json_prefix.h"

namespace sorvane {
namespace {

TEST(JsonDocument, NodesFollowDocumentOrderAndSkipSubtrees) {
  JsonDocument doc;
  JsonError err;
  ASSERT_TRUE(parse_json(R"({"a": [1, {"b": null}], "c": "x\ty", "d": -2.5e3})", doc, err))
      << err.message;
  JsonRef root = json_root();
  ASSERT_EQ(json_kind(doc, root), JsonKind::Object);
  ASSERT_EQ(json_count(doc, root), 3u);

  JsonRef a = json_first_child(root);
  EXPECT_EQ(json_key(doc, a), "a");
  EXPECT_EQ(json_count(doc, a), 2u);
  JsonRef c = json_next_sibling(doc, a);  // skips the whole array
  EXPECT_EQ(json_key(doc, c), "c");
  EXPECT_EQ(json_text(doc, c), "x\ty");
  JsonRef d = json_next_sibling(doc, c);
  EXPECT_EQ(json_kind(doc, d), JsonKind::Number);
  EXPECT_EQ(json_text(doc, d), "-2.5e3");  // raw text, converted only when read

  std::vector<JsonKind> kinds;
  for (JsonRef e : json_children(doc, a)) kinds.push_back(json_kind(doc, e));
  EXPECT_EQ(kinds, (std::vector<JsonKind>{JsonKind::Number, JsonKind::Object}));
}

TEST(JsonDocument, PositionIsLineAndColumnOfTheLastByteRead) {
  JsonDocument doc;
  JsonError err;
  ASSERT_TRUE(parse_json("[\n  1,\n  22\n]", doc, err));
  EXPECT_EQ(json_position(doc, 0).line, 1u);
  EXPECT_EQ(json_position(doc, 0).column, 0u);
  // "22" ends at offset 11: third line, after two spaces and two digits.
  JsonRef second = json_next_sibling(doc, json_first_child(json_root()));
  JsonPosition p = json_position(doc, json_node(doc, second).end);
  EXPECT_EQ(p.line, 3u);
  EXPECT_EQ(p.column, 4u);
}

struct SyntaxCase {
  const char* text;
  const char* message;
  std::uint64_t line;
  std::uint64_t column;
};

// Each text fails with its message at its place, and leaves no partial document.
void expect_syntax_errors(std::span<const SyntaxCase> cases) {
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument doc;
    JsonError err;
    ASSERT_FALSE(parse_json(c.text, doc, err));
    EXPECT_EQ(err.message, c.message);
    EXPECT_EQ(err.line, c.line);
    EXPECT_EQ(err.column, c.column);
    EXPECT_TRUE(doc.nodes.empty()) << "a failed parse leaves no partial document";
  }
}

TEST(JsonSyntaxErrors, ReportMessageAndPosition) {
  const SyntaxCase cases[] = {SyntaxCase{"", "EOF while parsing a value", 1, 0},
                              SyntaxCase{"  \n ", "EOF while parsing a value", 2, 1},
                              SyntaxCase{"[1, 2] x", "trailing characters", 1, 8},
                              SyntaxCase{"[1, 2]\n\n  ]", "trailing characters", 3, 3},
                              SyntaxCase{"[1,\n  2", "EOF while parsing a list", 2, 3},
                              SyntaxCase{"{\"a\": 1", "EOF while parsing an object", 1, 7},
                              SyntaxCase{"{\"a\" 1}", "expected `:`", 1, 6},
                              SyntaxCase{"[1 2]", "expected `,` or `]`", 1, 4},
                              SyntaxCase{"[tru]", "expected value", 1, 5},
                              SyntaxCase{"{1: 2}", "key must be a string", 1, 2},
                              SyntaxCase{"\"abc", "EOF while parsing a string", 1, 4}};
  expect_syntax_errors(cases);
}

TEST(JsonSyntaxErrors, RawControlCharacterInAStringIsNamedAtItsOwnPlace) {
  // A line break typed inside a string used to be reported as a bad escape at the start of
  // the next line; a NUL as the end of the string.
  const SyntaxCase cases[] = {
      SyntaxCase{"{\"a\": \"x\ty\"}", "control character (\\u0009) while parsing a string", 1, 9},
      SyntaxCase{"{\"a\":\n \"xy\nz\"}", "control character (\\u000A) while parsing a string", 2, 5},
      SyntaxCase{"[\"ab\r\"]", "control character (\\u000D) while parsing a string", 1, 5},
      SyntaxCase{"[\"\x01\"]", "control character (\\u0001) while parsing a string", 1, 3},
      // Escapes that are really wrong keep their own message.
      SyntaxCase{"[\"\\q\"]", "invalid escape", 1, 3}};
  expect_syntax_errors(cases);
  const std::string with_nul("[\"a\0b\"]", 7);
  JsonDocument doc;
  JsonError err;
  ASSERT_FALSE(parse_json(with_nul, doc, err));
  EXPECT_EQ(err.message, "control character (\\u0000) while parsing a string");
  EXPECT_EQ(err.column, 4u);
}

TEST(JsonDocument, MoreValuesThanTheLimitFail) {
  JsonDocument doc;
  JsonError err;
  // [1,[2,3]] holds five values: the outer array, 1, the inner array, 2 and 3.
  EXPECT_TRUE(parse_json("[1,[2,3]]", doc, err, 5)) << err.message;
  ASSERT_FALSE(parse_json("[1,[2,3]]", doc, err, 4));
  EXPECT_EQ(err.message, "more than 4 values in the document");
  EXPECT_EQ(err.column, 7u);
  EXPECT_TRUE(doc.nodes.empty());
}

TEST(JsonDocument, WhiteSpaceAroundTheValueIsAccepted) {
  JsonDocument doc;
  JsonError err;
  EXPECT_TRUE(parse_json(" \t\r\n[]\n  \r\n", doc, err)) << err.message;
}

TEST(JsonDocument, NestingDeeperThanTheLimitFails) {
  std::string ok(kJsonMaxDepth, '[');
  ok += std::string(kJsonMaxDepth, ']');
  JsonDocument doc;
  JsonError err;
  EXPECT_TRUE(parse_json(ok, doc, err)) << err.message;
  std::string deep = "[" + ok + "]";
  ASSERT_FALSE(parse_json(deep, doc, err));
  EXPECT_EQ(err.message, "recursion limit exceeded");
}

TEST(JsonDocument, TextsBeyondThe32BitOffsetsAreRefusedUnread) {
  // 4 GiB of untouched address space: a reader that looked at any byte would fault pages in
  // (zeros, so it would fail later with another message).
  void* mem = mmap(nullptr, kJsonTextLimit, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space";
  const std::string_view text(static_cast<const char*>(mem), kJsonTextLimit);
  JsonDocument doc;
  JsonError err;
  EXPECT_FALSE(parse_json(text, doc, err));
  EXPECT_EQ(err.message, "input of 4 GiB or more");
  JsonError elements_err;
  EXPECT_EQ(parse_json_elements(text, [](void*, const JsonDocument&, JsonRef) { return true; },
                                nullptr, elements_err),
            JsonElementsResult::Failed);
  EXPECT_EQ(elements_err.message, "input of 4 GiB or more");
  JsonError prefix_err;
  EXPECT_EQ(read_leading_member(text, "name", doc, prefix_err), JsonPrefixResult::Failed);
  EXPECT_EQ(prefix_err.message, "input of 4 GiB or more");
  munmap(mem, kJsonTextLimit);
}

}  // namespace
}  // namespace sorvane
