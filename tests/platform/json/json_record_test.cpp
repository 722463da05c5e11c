// Typed record reading: both record forms, defaults, aliases, repeated and missing keys,
// positional lengths, value types and ranges, each failure with its position.
#include "json/json_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace sorvane {
namespace {

// A small record in the shape the data tables use: a required key with aliases, an
// optional key with a default, a key required only in the positional form, and a nested
// list.
struct Sample {
  std::string name;
  float weight = 0.0f;
  std::optional<float> limit;
  std::uint8_t level = 7;  // default
  std::vector<std::string> tags;
};

constexpr JsonField kSampleFields[] = {
    JsonField{"name", true, true, "label", "title"},
    JsonField{"weight", true, true},
    JsonField{"limit", false, true},  // may be left out of an object, written null in arrays
    JsonField{"level", false, false},
    JsonField{"tags", false, false},
};
constexpr JsonRecordShape kSampleShape{"Sample", kSampleFields, 5};

bool sample_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  Sample& s = *static_cast<Sample*>(p);
  switch (f) {
    case 0:
      return json_read_string(r, v, s.name);
    case 1:
      return json_read_f32(r, v, s.weight);
    case 2:
      return json_read_opt_f32(r, v, s.limit);
    case 3:
      return json_read_u8(r, v, s.level);
    default:
      return json_read_string_list(r, v, s.tags);
  }
}

// Parses `text` and reads it as a Sample; on failure returns the error.
struct Outcome {
  bool ok = false;
  Sample value;
  JsonError error;
};

Outcome read_sample(const std::string& text) {
  Outcome o;
  JsonDocument doc;
  if (!parse_json(text, doc, o.error)) return o;
  JsonReader r{&doc, {}};
  o.ok = read_record(r, json_root(), kSampleShape, sample_field, &o.value);
  o.error = r.error;
  return o;
}

TEST(JsonRecord, ObjectAndArrayFormsReadTheSameRecord) {
  Outcome obj =
      read_sample(R"({"tags": ["a"], "weight": 2, "name": "x", "level": 3, "limit": 1.5})");
  Outcome arr = read_sample(R"(["x", 2, 1.5, 3, ["a"]])");
  for (const Outcome* o : {&obj, &arr}) {
    ASSERT_TRUE(o->ok) << o->error.message;
    EXPECT_EQ(o->value.name, "x");
    EXPECT_EQ(o->value.weight, 2.0f);
    EXPECT_EQ(o->value.limit, 1.5f);
    EXPECT_EQ(o->value.level, 3);
    EXPECT_EQ(o->value.tags, std::vector<std::string>{"a"});
  }
}

TEST(JsonRecord, AbsentKeysKeepTheirDefaultsAndUnknownKeysAreSkipped) {
  Outcome o = read_sample(R"({"comment": {"deep": [1, {"x": null}]}, "name": "x", "weight": 1})");
  ASSERT_TRUE(o.ok) << o.error.message;
  EXPECT_EQ(o.value.level, 7);
  EXPECT_FALSE(o.value.limit.has_value());
  EXPECT_TRUE(o.value.tags.empty());

  // The array form may stop after the last position it requires.
  Outcome a = read_sample(R"(["x", 1, null])");
  ASSERT_TRUE(a.ok) << a.error.message;
  EXPECT_EQ(a.value.level, 7);
  EXPECT_FALSE(a.value.limit.has_value());
}

TEST(JsonRecord, AnAliasIsTheSameKey) {
  Outcome o = read_sample(R"({"label": "x", "weight": 1})");
  ASSERT_TRUE(o.ok) << o.error.message;
  EXPECT_EQ(o.value.name, "x");

  // Giving the key under two of its names repeats it; the message uses the main name.
  Outcome twice = read_sample(R"({"title": "x", "weight": 1, "name": "y"})");
  ASSERT_FALSE(twice.ok);
  EXPECT_EQ(twice.error.message, "duplicate field `name`");
}

struct FailCase {
  const char* text;
  const char* message;
  std::uint64_t line;
  std::uint64_t column;
};

TEST(JsonRecordFailures, MessageAndPosition) {
  const FailCase cases[] = {
      // Repeated key: reported right after its name, even with equal values.
      FailCase{"{\"weight\": 1,\n \"weight\": 1, \"name\": \"x\"}", "duplicate field `weight`", 2,
               9},
      // Missing keys: the first in declared order, after the closing brace.
      FailCase{"{\"level\": 1\n}", "missing field `name`", 2, 1},
      FailCase{"{\"name\": \"x\"}", "missing field `weight`", 1, 13},
      // Positional form: the first required position that is missing.
      FailCase{"[\"x\"]", "invalid length 1, expected struct Sample with 5 elements", 1, 5},
      FailCase{"[\"x\", 1]", "invalid length 2, expected struct Sample with 5 elements", 1, 8},
      FailCase{"[\"x\", 1, null, 1, [], 9]", "trailing characters", 1, 23},
      // Not a record at all.
      FailCase{"42", "invalid type: integer `42`, expected struct Sample", 1, 2},
      FailCase{"null", "invalid type: null, expected struct Sample", 1, 4},
      // Wrong value types, reported where the value ends.
      FailCase{"{\"name\": 5, \"weight\": 1}", "invalid type: integer `5`, expected a string", 1,
               10},
      FailCase{"{\"name\": \"x\", \"weight\": \"1\"}", "invalid type: string \"1\", expected f32",
               1, 27},
      FailCase{"{\"name\": \"x\", \"weight\": null}", "invalid type: null, expected f32", 1, 28},
      FailCase{"{\"name\": \"x\", \"weight\": 1, \"tags\": {}}",
               "invalid type: map, expected a sequence", 1, 36},
      // Integer ranges of a u8.
      FailCase{"{\"name\": \"x\", \"weight\": 1, \"level\": 256}",
               "invalid value: integer `256`, expected u8", 1, 39},
      FailCase{"{\"name\": \"x\", \"weight\": 1, \"level\": -1}",
               "invalid value: integer `-1`, expected u8", 1, 38},
      FailCase{"{\"name\": \"x\", \"weight\": 1, \"level\": 1.5}",
               "invalid type: floating point `1.5`, expected u8", 1, 39},
      FailCase{"{\"name\": \"x\", \"weight\": 1, \"level\": 1e0}",
               "invalid type: floating point `1e0`, expected u8", 1, 39}};
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o = read_sample(c.text);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error.message, c.message);
    EXPECT_EQ(o.error.line, c.line);
    EXPECT_EQ(o.error.column, c.column);
  }
}

TEST(JsonRecordFailures, MessagesQuoteOnlyAShortExcerptOfTheInput) {
  // A 1 MiB string with a NUL and a line feed in it (escaped in the JSON text), and a
  // 1 MiB number: the message holds 40 characters of each, control characters escaped.
  std::string big = "ab\\u0000\\n" + std::string(1 << 20, 'x');
  Outcome s = read_sample("{\"name\": \"x\", \"weight\": \"" + big + "\"}");
  ASSERT_FALSE(s.ok);
  EXPECT_EQ(s.error.message, "invalid type: string \"ab\\u0000\\u000A" + std::string(36, 'x') +
                                 "...\", expected f32");
  Outcome n = read_sample(std::string("{\"name\": \"x\", \"weight\": 1, \"level\": ") +
                          "1." + std::string(1 << 20, '0') + "}");
  ASSERT_FALSE(n.ok);
  EXPECT_EQ(n.error.message,
            "invalid type: floating point `1." + std::string(38, '0') + "...`, expected u8");
  // Several-byte characters are cut whole.
  EXPECT_EQ(json_excerpt(std::string(39, 'a') + "\u00e9\u00e9"), std::string(39, 'a') + "\u00e9...");
  EXPECT_EQ(json_excerpt("short"), "short");
}

TEST(JsonRecord, FirstFailureInInputOrderWins) {
  // A bad value before a missing key: the value is met first.
  Outcome o = read_sample(R"({"level": 300})");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.message, "invalid value: integer `300`, expected u8");
  // A repeated key before a bad value.
  Outcome d = read_sample(R"({"name": "a", "name": 5})");
  EXPECT_EQ(d.error.message, "duplicate field `name`");
}

// An untagged value: a Sample record, or a bare number taken as its weight.
bool shape_sample(JsonReader& r, JsonRef v, void* out) {
  return read_record(r, v, kSampleShape, sample_field, out);
}
bool shape_weight(JsonReader& r, JsonRef v, void* out) {
  Sample& s = *static_cast<Sample*>(out);
  s = Sample{};
  s.name = "bare";
  return json_read_f32(r, v, s.weight);
}
constexpr JsonShapeReader kShapes[] = {shape_sample, shape_weight};

TEST(JsonRecord, UntaggedValueTriesEachShapeInOrder) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
  };
  const Case cases[] = {
      {R"({"name": "x", "weight": 2})", true, "x"},
      {"2", true, "bare"},
      {R"(["x", 2])", false, ""},  // a broken record is not a number either
      {"\n  \"2\"", false, ""},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    JsonError err;
    ASSERT_TRUE(parse_json(c.text, doc, err)) << c.text;
    JsonReader r{&doc, {}};
    Sample s;
    ASSERT_EQ(json_read_untagged(r, json_root(), "SampleOrWeight", kShapes, 2, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s.name, c.name);
      EXPECT_EQ(s.weight, 2.0f);
    } else {
      EXPECT_EQ(r.error.message, "data did not match any variant of untagged enum SampleOrWeight");
    }
  }
  // The failure points at the end of the whole value.
  JsonDocument doc;
  JsonError err;
  ASSERT_TRUE(parse_json("[1,\n true]", doc, err));
  JsonReader r{&doc, {}};
  Sample s;
  EXPECT_FALSE(json_read_untagged(r, json_root(), "SampleOrWeight", kShapes, 2, &s));
  EXPECT_EQ(r.error.line, 2u);
  EXPECT_EQ(r.error.column, 6u);
}

TEST(JsonNumbers, F32ReadsTheNearestFloatOfTheDecimalText) {
  // Nearest f32 of the decimal, not of an intermediate double: 1.00000005960464477539062501
  // lies just above the midpoint between 1 and the next float, so it rounds up.
  EXPECT_EQ(json_number_to_f32("1.00000005960464477539062501"), std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(json_number_to_f32("3"), 3.0f);
  EXPECT_EQ(json_number_to_f32("-20"), -20.0f);
  EXPECT_EQ(json_number_to_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(json_number_to_f32("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(json_number_to_f32("1e-50"), 0.0f);
  EXPECT_EQ(json_number_to_f64("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_number_to_f64("0.1"), 0.1);
}

TEST(JsonRecord, FixedLengthArrays) {
  struct Case {
    const char* text;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"[1, 1, 1, 1]", true, ""},
      {"[1, 1, 1]", false, "invalid length 3, expected an array of length 4"},
      {"[1, 1, 1, 1, 1]", false, "trailing characters"},
      {"{}", false, "invalid type: map, expected an array of length 4"},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    JsonError err;
    ASSERT_TRUE(parse_json(c.text, doc, err));
    JsonReader r{&doc, {}};
    float out[4] = {};
    EXPECT_EQ(json_read_f32_array(r, json_root(), out, 4), c.ok) << c.text;
    EXPECT_EQ(r.error.message, c.message) << c.text;
  }
}

TEST(JsonRecord, UnsignedWidthsAcceptTheirWholeRange) {
  JsonDocument doc;
  JsonError err;
  ASSERT_TRUE(
      parse_json("[255, 65535, 4294967295, 18446744073709551615, 18446744073709551616]", doc, err));
  JsonReader r{&doc, {}};
  JsonRef v = json_first_child(json_root());
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  std::uint64_t d = 0;
  EXPECT_TRUE(json_read_u8(r, v, a));
  EXPECT_TRUE(json_read_u16(r, v = json_next_sibling(doc, v), b));
  EXPECT_TRUE(json_read_u32(r, v = json_next_sibling(doc, v), c));
  EXPECT_TRUE(json_read_u64(r, v = json_next_sibling(doc, v), d));
  EXPECT_EQ(a, 255);
  EXPECT_EQ(b, 65535);
  EXPECT_EQ(c, 4294967295u);
  EXPECT_EQ(d, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(json_read_u64(r, json_next_sibling(doc, v), d));
  EXPECT_EQ(r.error.message, "invalid value: integer `18446744073709551616`, expected u64");
}

}  // namespace
}  // namespace sorvane
