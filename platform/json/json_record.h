// Typed reading of a parsed document: scalar fields of fixed widths, lists, and records
// given either as an object (keys in any order) or as a positional array.
//
// Flow: a record reader declares its keys once as a `JsonRecordShape` and calls
// `read_record` with a small function that reads one field by its position; `read_record`
// handles both forms (aliases, repeated, unknown and missing keys, too short or too long
// arrays) and calls it in input order, so the first failure is the first one a streaming
// reader would meet. Every reader returns
// false on the first failure and leaves the message and position in `JsonReader::error`;
// nothing is returned half-read because callers stop at the first false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.h"

namespace sorvane {

struct JsonReader {
  const JsonDocument* doc = nullptr;
  JsonError error;
};

// One declared key of a record. `required` applies to the object form, `required_in_array`
// to the positional form (some records need a position written as null that an object may
// leave out).
struct JsonField {
  std::string_view key;
  bool required = false;
  bool required_in_array = false;
  std::string_view alias1 = {};
  std::string_view alias2 = {};
};

struct JsonRecordShape {
  std::string_view name;  // "ParticleDefinition": messages say "struct ParticleDefinition"
  const JsonField* fields = nullptr;
  std::size_t count = 0;
};

// Records have at most this many declared keys.
constexpr std::size_t kMaxRecordFields = 32;

// Key-table shorthands: required in both forms; optional in both; optional as an object
// key but needed (possibly as null) in the positional form.
constexpr JsonField json_required(std::string_view key, std::string_view alias1 = {},
                                  std::string_view alias2 = {}) {
  return JsonField{key, true, true, alias1, alias2};
}
constexpr JsonField json_optional(std::string_view key) { return JsonField{key, false, false}; }
constexpr JsonField json_positional(std::string_view key) { return JsonField{key, false, true}; }

template <std::size_t N>
constexpr JsonRecordShape json_record_shape(std::string_view name, const JsonField (&fields)[N]) {
  static_assert(N <= kMaxRecordFields);
  return JsonRecordShape{name, fields, N};
}

// Reads the value of declared field `field` into the record behind `record`.
using JsonFieldReader = bool (*)(JsonReader& r, JsonRef value, std::size_t field, void* record);

// Sets the error at the place where reading stopped on `v` (its end; for a container that
// is rejected whole, just past its opening bracket) and returns false.
bool json_fail_at(JsonReader& r, JsonRef v, std::string message);
bool json_fail_after(JsonReader& r, JsonRef v, std::string message);  // at the value's end
// "invalid type: {found}, expected {expected}".
bool json_fail_type(JsonReader& r, JsonRef v, std::string_view expected);
// How a message quotes text from the input: at most `kJsonExcerptChars` characters (whole
// UTF-8 sequences), control characters as \u escapes, and "..." when cut, so a huge or
// binary value never ends up whole in a message.
constexpr std::size_t kJsonExcerptChars = 40;
std::string json_excerpt(std::string_view text);
// How a type error describes a value: null, boolean `true`, integer `3`, string "x", ...
std::string json_describe(const JsonDocument& doc, JsonRef v);

// Reads a record given as an object or a positional array, calling `read_field` for each
// declared key's value in input order. Object form: aliases count as their key, undeclared
// keys are skipped, a repeated key fails as soon as its name is read, and after the closing
// brace the first required key not given fails. Array form: values stand in declared
// order; when the array ends early the first position required in that form fails, and
// values beyond the declared keys fail. Keys not given keep whatever the record held, so
// callers set absent values before the call.
bool read_record(JsonReader& r, JsonRef v, const JsonRecordShape& shape, JsonFieldReader read_field,
                 void* record);

// One shape an untagged value may take: reads `v` into `out`, or returns false.
using JsonShapeReader = bool (*)(JsonReader& r, JsonRef v, void* out);

// Tries each shape in order on the same (already buffered) value; the first that reads
// wins. When none does, fails with "data did not match any variant of untagged enum {name}"
// at the end of the value; the attempts' own errors are not reported.
bool json_read_untagged(JsonReader& r, JsonRef v, std::string_view name,
                        const JsonShapeReader* shapes, std::size_t count, void* out);

bool json_read_f32(JsonReader& r, JsonRef v, float& out);
bool json_read_f64(JsonReader& r, JsonRef v, double& out);
// null reads as none.
bool json_read_opt_f32(JsonReader& r, JsonRef v, std::optional<float>& out);
bool json_read_bool(JsonReader& r, JsonRef v, bool& out);
bool json_read_u8(JsonReader& r, JsonRef v, std::uint8_t& out);
bool json_read_u16(JsonReader& r, JsonRef v, std::uint16_t& out);
bool json_read_u32(JsonReader& r, JsonRef v, std::uint32_t& out);
bool json_read_u64(JsonReader& r, JsonRef v, std::uint64_t& out);
bool json_read_string(JsonReader& r, JsonRef v, std::string& out);
bool json_read_string_list(JsonReader& r, JsonRef v, std::vector<std::string>& out);
bool json_read_u8_list(JsonReader& r, JsonRef v, std::vector<std::uint8_t>& out);
// An array of exactly n numbers.
bool json_read_f32_array(JsonReader& r, JsonRef v, float* out, std::size_t n);
bool json_read_u8_array(JsonReader& r, JsonRef v, std::uint8_t* out, std::size_t n);
// An array of any length; "expected a sequence" otherwise.
bool json_expect_array(JsonReader& r, JsonRef v);

// Reads an array whose every element is a record of `shape` into `out`, one entry per
// element; fails with "expected a sequence" on anything but an array.
template <typename Record>
bool read_record_list(JsonReader& r, JsonRef v, const JsonRecordShape& shape,
                      JsonFieldReader read_field, std::vector<Record>& out) {
  out.clear();
  if (!json_expect_array(r, v)) return false;
  for (JsonRef e : json_children(*r.doc, v)) {
    if (!read_record(r, e, shape, read_field, &out.emplace_back())) return false;
  }
  return true;
}

// Converts decimal number text to the nearest f32; beyond the f32 range gives an infinity.
float json_number_to_f32(std::string_view text);
double json_number_to_f64(std::string_view text);

// Formats an error as "{message} at line {line} column {column}".
std::string json_error_text(const JsonError& e);

}  // namespace sorvane
