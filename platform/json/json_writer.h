// Writing JSON text: a streaming compact writer for large documents (scenario files) and a
// small value tree that writes either compact or pretty (two-space indentation, keys in
// byte order) for reports.
//
// Floats are written in the shortest form that reads back to the same value of their width,
// whole values with ".0" so that they read as floats; a non-finite float is written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.h"

namespace sorvane {

// Compact writer: no white space anywhere outside strings. Commas are placed by the
// writer; callers only open, name and close.
struct JsonWriter {
  std::string out;
  bool need_comma = false;
};

void json_begin_object(JsonWriter& w);
void json_end_object(JsonWriter& w);
void json_begin_array(JsonWriter& w);
void json_end_array(JsonWriter& w);
void json_key(JsonWriter& w, std::string_view key);
void json_write_f32(JsonWriter& w, float v);
void json_write_f64(JsonWriter& w, double v);
void json_write_u64(JsonWriter& w, std::uint64_t v);
void json_write_i64(JsonWriter& w, std::int64_t v);
void json_write_bool(JsonWriter& w, bool v);
void json_write_null(JsonWriter& w);
void json_write_string(JsonWriter& w, std::string_view s);

// Appends s as a JSON string: quotation mark and backslash escaped, control characters as
// \b \t \n \f \r or \u00XX, everything else as it is.
void json_append_quoted(std::string& out, std::string_view s);
// Number text of a float field: shortest round-trip form, ".0" on whole values, null when
// not finite.
std::string json_f32_text(float v);
std::string json_f64_text(double v);

// A value tree for documents built up before writing. An object keeps one value per key;
// setting a key again replaces it.
struct JsonOut {
  JsonKind kind = JsonKind::Null;
  std::string text;  // number text or string
  std::vector<std::string> keys;
  std::vector<JsonOut> items;  // array elements, or object values matching `keys`
};

JsonOut json_out_null();
JsonOut json_out_bool(bool v);
JsonOut json_out_f32(float v);
JsonOut json_out_f64(double v);
JsonOut json_out_u64(std::uint64_t v);
JsonOut json_out_i64(std::int64_t v);
JsonOut json_out_string(std::string_view s);
JsonOut json_out_array();
JsonOut json_out_object();
void json_push(JsonOut& array, JsonOut value);
void json_set(JsonOut& object, std::string_view key, JsonOut value);

// Object keys in the order they were first set.
std::string json_write_compact(const JsonOut& v);
// Two spaces per level, one member or element per line, ": " after keys, object keys in
// ascending byte order, empty containers as {} and [], no line break at the end.
std::string json_write_pretty(const JsonOut& v);

}  // namespace sorvane
