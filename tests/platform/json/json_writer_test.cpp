// Writing: compact layout, float text that reads back exactly, strings, and the pretty
// form with sorted keys.
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "json/json_document.h"
#include "json/json_record.h"

namespace sorvane {
namespace {

// The calls pass only keys, values and brackets, so every comma and colon in the expected text has
// to come from the writer's own tracking of where it stands.
TEST(JsonWriter, CompactDocumentHasNoWhiteSpaceAndPlacesCommas) {
  JsonWriter w;
  json_begin_object(w);
  json_key(w, "format_version");
  json_write_u64(w, 1);
  json_key(w, "name");
  // The value holds a quote, a backslash and a newline, and each must come out as a two-character
  // escape.
  json_write_string(w, "Dam \"Break\"\\\n");
  json_key(w, "particles");
  json_begin_array(w);
  json_begin_array(w);
  json_write_f32(w, 1.5f);
  json_write_f32(w, -2.0f);
  json_end_array(w);
  json_begin_array(w);
  // Closing straight after opening gives [] with no comma inside, while the comma before it
  // separates it from its sibling [1.5,-2.0].
  json_end_array(w);
  json_end_array(w);
  json_key(w, "flags");
  json_begin_object(w);
  json_key(w, "a");
  json_write_bool(w, true);
  json_key(w, "b");
  json_write_null(w);
  json_key(w, "c");
  json_write_i64(w, -3);
  json_end_object(w);
  json_end_object(w);
  EXPECT_EQ(w.out,
            R"({"format_version":1,"name":"Dam \"Break\"\\\n","particles":[[1.5,-2.0],[]],)"
            R"("flags":{"a":true,"b":null,"c":-3}})");
}

TEST(JsonWriter, FloatTextIsShortestWithPointAndNullWhenNotFinite) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {{0.0f, "0.0"},   {1.0f, "1.0"},        {12.0f, "12.0"},
                        {0.62f, "0.62"}, {-20.0f, "-20.0"},    {0.1f, "0.1"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {-std::numeric_limits<float>::infinity(), "null"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const Case& c : cases) {
    JsonWriter w;
    json_write_f32(w, c.v);
    EXPECT_EQ(w.out, c.text);
    // The streaming call and the text function must agree, including on null for infinities and
    // NaN.
    EXPECT_EQ(json_f32_text(c.v), c.text);
  }
  EXPECT_EQ(json_f64_text(0.6200000047683716), "0.6200000047683716");
  // Widening 0.62f to double exposes its rounding error, so the shortest double text needs 16
  // digits where the float text is just 0.62.
  EXPECT_EQ(json_f64_text(static_cast<double>(0.62f)), "0.6200000047683716");
}

TEST(JsonWriter, EveryFloatPatternReadsBackToTheSameBits) {
  // A stride through all 2^32 bit patterns, plus the extremes; finite values must read back
  // identical through the reader's own conversion.
  std::uint32_t checked = 0;
  // The counter is 64 bits wide because a 32-bit one would wrap and never pass 0xFFFFFFFF. The odd
  // stride varies the low mantissa bits as well as sign and exponent.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 65521) {
    float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(v)) continue;
    std::string text = json_f32_text(v);
    // Comparing bits rather than values tells -0.0 from 0.0, which compare equal as floats.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(json_number_to_f32(text)),
              std::bit_cast<std::uint32_t>(v))
        << text;
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text << " would read as an integer";
    ++checked;
  }
  for (float v : {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min(), -0.0f}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(json_number_to_f32(json_f32_text(v))),
              std::bit_cast<std::uint32_t>(v));
  }
  // The stride visits 65552 patterns and about 1 in 256 is infinite or NaN, so a count below 60000
  // means the loop skipped values it should have checked.
  EXPECT_GT(checked, 60000u);
}

TEST(JsonWriter, ControlCharactersAreEscapedAndTextReadsBack) {
  std::string text = std::string("a\"b\\c\x01\x1f\b\f\t\r\n") + "\xc3\xa9";
  std::string quoted;
  json_append_quoted(quoted, text);
  EXPECT_EQ(quoted, "\"a\\\"b\\\\c\\u0001\\u001f\\b\\f\\t\\r\\n\xc3\xa9\"");
  JsonDocument doc;
  JsonError err;
  // A lone quoted string is a complete JSON document, so the root itself is the text.
  ASSERT_TRUE(parse_json(quoted, doc, err)) << err.message;
  EXPECT_EQ(json_text(doc, json_root()), text);
}

TEST(JsonWriter, PrettyFormSortsKeysAndIndentsByTwo) {
  JsonOut root = json_out_object();
  json_set(root, "zeta", json_out_u64(3));
  // The capital A sorts before every lowercase key, so this second key comes first in the pretty
  // form.
  json_set(root, "Alpha", json_out_f64(static_cast<double>(0.62f)));
  JsonOut list = json_out_array();
  json_push(list, json_out_bool(false));
  json_push(list, json_out_string("s"));
  json_set(root, "beta", list);
  json_set(root, "empty", json_out_object());
  json_set(root, "none", json_out_array());
  // The new value takes over the existing slot: zeta stays first in the compact form, sorts last
  // in the pretty one, and its NaN is written as null.
  json_set(root, "zeta", json_out_f32(std::numeric_limits<float>::quiet_NaN()));  // replaces
  EXPECT_EQ(json_write_pretty(root),
            "{\n"
            "  \"Alpha\": 0.6200000047683716,\n"
            "  \"beta\": [\n"
            "    false,\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"zeta\": null\n"
            "}");
  // The compact form keeps the order keys were first set.
  EXPECT_EQ(json_write_compact(root),
            R"({"zeta":null,"Alpha":0.6200000047683716,"beta":[false,"s"],"empty":{},"none":[]})");
}

}  // namespace
}  // namespace sorvane
