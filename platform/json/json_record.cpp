// Typed reading over a parsed document: record matching (object or positional form) and the
// scalar readers, each with the message and position of its first failure.
#include "json/json_record.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sorvane {

namespace {

// Turns a byte offset into the line and column kept in the error. The result is false in every
// case, so a reader can fail with a single return statement.
bool set_error(JsonReader& r, std::uint32_t offset, std::string message) {
  JsonPosition p = json_position(*r.doc, offset);
  r.error.message = std::move(message);
  r.error.line = p.line;
  r.error.column = p.column;
  return false;
}

// Judges by spelling, not by value: `-3` is an integer, while `3.0` and `1e3` are not, although
// both are whole numbers.
bool is_integer_text(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// Common path of the unsigned readers. A wrong kind or a fractional spelling is a type error; a
// negative or too large integer is a value error placed at the end of the number. For a u8, `3.0`
// gives "invalid type" and `300` gives "invalid value", because 300 is above 255. `out` is written
// only on success.
bool read_unsigned(JsonReader& r, JsonRef v, std::uint64_t max, std::string_view type,
                   std::uint64_t& out) {
  if (json_kind(*r.doc, v) != JsonKind::Number) return json_fail_type(r, v, type);
  std::string_view t = json_text(*r.doc, v);
  if (!is_integer_text(t)) return json_fail_type(r, v, type);
  // The sign is judged from the text, so `-0` is refused as well.
  if (!t.empty() && t[0] == '-') {
    return json_fail_after(
        r, v, fmt::format("invalid value: integer `{}`, expected {}", json_excerpt(t), type));
  }
  std::uint64_t value = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), value);
  // Both tests are needed: when the digits do not fit in 64 bits, from_chars reports an error and
  // leaves `value` at 0, which would pass the comparison with `max`.
  if (res.ec != std::errc{} || value > max) {
    return json_fail_after(
        r, v, fmt::format("invalid value: integer `{}`, expected {}", json_excerpt(t), type));
  }
  out = value;
  return true;
}

}  // namespace

// Counts characters, not bytes: a multi-byte UTF-8 sequence counts as one, and so does a control
// character, although its escape takes six. The result can therefore hold more bytes than the
// limit.
std::string json_excerpt(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < text.size() && chars < kJsonExcerptChars; ++chars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
      ++i;
      continue;
    }
    // One whole UTF-8 sequence: the lead byte and its continuation bytes.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.append(text.substr(i, end - i));
    i = end;
  }
  // Text is left over only when the character limit ended the loop: 40 characters are quoted
  // whole, and 41 give the first 40 and the dots.
  if (i < text.size()) out += "...";
  return out;
}

bool json_fail_after(JsonReader& r, JsonRef v, std::string message) {
  return set_error(r, json_node(*r.doc, v).end, std::move(message));
}

bool json_fail_at(JsonReader& r, JsonRef v, std::string message) {
  const JsonNode& n = json_node(*r.doc, v);
  bool container = n.kind == JsonKind::Array || n.kind == JsonKind::Object;
  return set_error(r, container ? n.open : n.end, std::move(message));
}

std::string json_describe(const JsonDocument& doc, JsonRef v) {
  switch (json_kind(doc, v)) {
    case JsonKind::Null:
      return "null";
    case JsonKind::False:
      return "boolean `false`";
    case JsonKind::True:
      return "boolean `true`";
    case JsonKind::Number: {
      std::string_view t = json_text(doc, v);
      return fmt::format("{} `{}`", is_integer_text(t) ? "integer" : "floating point",
                         json_excerpt(t));
    }
    case JsonKind::String:
      return fmt::format("string \"{}\"", json_excerpt(json_text(doc, v)));
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

bool json_fail_type(JsonReader& r, JsonRef v, std::string_view expected) {
  return json_fail_at(r, v,
                      fmt::format("invalid type: {}, expected {}", json_describe(*r.doc, v), expected));
}

// The object form takes two passes: members in input order, then the declared fields in table
// order to find a missing one. The positional form walks fields and elements side by side. Fields
// read before a failure stay written in `record`, so its content counts only when the result is
// true.
bool read_record(JsonReader& r, JsonRef v, const JsonRecordShape& shape, JsonFieldReader read_field,
                 void* record) {
  const JsonDocument& doc = *r.doc;
  const JsonNode& node = json_node(doc, v);

  if (node.kind == JsonKind::Object) {
    std::uint32_t seen = 0;  // one bit per declared field
    // `seen` has 32 bits, and shifting by 32 or more would be undefined, so a field index has to
    // stay below 32. Raising the field limit needs a wider mask here.
    static_assert(kMaxRecordFields <= 32);
    for (JsonRef member : json_children(doc, v)) {
      std::string_view key = json_key(doc, member);
      // The count itself stands for "no match", as valid field indexes end at count - 1.
      std::size_t field = shape.count;
      for (std::size_t i = 0; i < shape.count; ++i) {
        const JsonField& f = shape.fields[i];
        if (key == f.key || (!f.alias1.empty() && key == f.alias1) ||
            (!f.alias2.empty() && key == f.alias2)) {
          field = i;
          break;
        }
      }
      if (field == shape.count) continue;  // undeclared keys are skipped with their values
      // A key and its aliases share one bit, so giving a field once by its key and once by an
      // alias is a repeat too. The message names the declared key, whichever spelling the input
      // used.
      if (seen & (1u << field)) {
        // Reported as soon as the repeated name has been read, before its value.
        return set_error(r, json_node(doc, member).key_end,
                         fmt::format("duplicate field `{}`", shape.fields[field].key));
      }
      seen |= 1u << field;
      if (!read_field(r, member, field, record)) return false;
    }
    // This can run only after all members are read, since keys may come in any order. If several
    // are missing, the one declared first is reported.
    for (std::size_t i = 0; i < shape.count; ++i) {
      if (shape.fields[i].required && !(seen & (1u << i))) {
        return set_error(r, node.end, fmt::format("missing field `{}`", shape.fields[i].key));
      }
    }
    return true;
  }

  if (node.kind == JsonKind::Array) {
    // `element` moves on only after a field has been read, so after the loop it stands on the
    // first value beyond the declared ones. With 3 fields and 5 values it is the fourth value, and
    // the failure is placed at that value's end.
    JsonRef element = json_first_child(v);
    std::uint32_t given = node.count;
    for (std::size_t i = 0; i < shape.count; ++i) {
      if (i < given) {
        if (!read_field(r, element, i, record)) return false;
        element = json_next_sibling(doc, element);
      } else if (shape.fields[i].required_in_array) {
        // The number in the message is the index of the required position: with two values given
        // and the third one required, `i` is 2.
        return set_error(r, node.end,
                         fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                     shape.name, shape.count));
      }
    }
    if (given > shape.count) return json_fail_after(r, element, "trailing characters");
    return true;
  }

  return json_fail_type(r, v, fmt::format("struct {}", shape.name));
}

bool json_read_untagged(JsonReader& r, JsonRef v, std::string_view name,
                        const JsonShapeReader* shapes, std::size_t count, void* out) {
  // The attempts fail into a reader of their own, so a rejected shape leaves nothing in `r.error`
  // when a later shape succeeds. They share `out`, however, so a shape should set everything it
  // needs and not count on finding `out` untouched.
  JsonReader attempt{r.doc, {}};
  for (std::size_t i = 0; i < count; ++i) {
    if (shapes[i](attempt, v, out)) return true;
  }
  return json_fail_after(r, v,
                         fmt::format("data did not match any variant of untagged enum {}", name));
}

// Parsing straight to float rounds once, whereas reading every number as a double first could
// round twice and end on a neighbouring float. When the range is exceeded, from_chars leaves
// `value` at 0, so that case has to be handled apart.
float json_number_to_f32(std::string_view text) {
  float value = 0.0f;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the f32 range (or below its smallest subnormal): let the double path decide
    // between an infinity and a zero of the right sign.
    return static_cast<float>(json_number_to_f64(text));
  }
  return value;
}

double json_number_to_f64(std::string_view text) {
  double value = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy. It is
    // made only for numbers out of range.
    std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);  // gives +-HUGE_VAL or +-0 past the range
  }
  return value;
}

// Only the kind is checked, so integer spellings are accepted: `3` reads as 3.0.
bool json_read_f32(JsonReader& r, JsonRef v, float& out) {
  if (json_kind(*r.doc, v) != JsonKind::Number) return json_fail_type(r, v, "f32");
  out = json_number_to_f32(json_text(*r.doc, v));
  return true;
}

bool json_read_f64(JsonReader& r, JsonRef v, double& out) {
  if (json_kind(*r.doc, v) != JsonKind::Number) return json_fail_type(r, v, "f64");
  out = json_number_to_f64(json_text(*r.doc, v));
  return true;
}

// Null clears any earlier value. Other input goes through a local, so a failed read leaves `out`
// as it was.
bool json_read_opt_f32(JsonReader& r, JsonRef v, std::optional<float>& out) {
  if (json_kind(*r.doc, v) == JsonKind::Null) {
    out.reset();
    return true;
  }
  float value = 0.0f;
  if (!json_read_f32(r, v, value)) return false;
  out = value;
  return true;
}

bool json_read_bool(JsonReader& r, JsonRef v, bool& out) {
  JsonKind k = json_kind(*r.doc, v);
  if (k != JsonKind::True && k != JsonKind::False) return json_fail_type(r, v, "a boolean");
  out = k == JsonKind::True;
  return true;
}

// The limit passed down is the largest value of the target type, so the cast cannot lose bits. The
// u16 and u32 readers rely on the same pairing; change limit and type together.
bool json_read_u8(JsonReader& r, JsonRef v, std::uint8_t& out) {
  std::uint64_t x = 0;
  if (!read_unsigned(r, v, 0xFF, "u8", x)) return false;
  out = static_cast<std::uint8_t>(x);
  return true;
}

bool json_read_u16(JsonReader& r, JsonRef v, std::uint16_t& out) {
  std::uint64_t x = 0;
  if (!read_unsigned(r, v, 0xFFFF, "u16", x)) return false;
  out = static_cast<std::uint16_t>(x);
  return true;
}

bool json_read_u32(JsonReader& r, JsonRef v, std::uint32_t& out) {
  std::uint64_t x = 0;
  if (!read_unsigned(r, v, 0xFFFFFFFFull, "u32", x)) return false;
  out = static_cast<std::uint32_t>(x);
  return true;
}

// With the largest 64-bit value as limit the range comparison cannot refuse anything; numbers that
// are too long are caught by the conversion error instead.
bool json_read_u64(JsonReader& r, JsonRef v, std::uint64_t& out) {
  return read_unsigned(r, v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool json_read_string(JsonReader& r, JsonRef v, std::string& out) {
  if (json_kind(*r.doc, v) != JsonKind::String) return json_fail_type(r, v, "a string");
  out.assign(json_text(*r.doc, v));
  return true;
}

bool json_expect_array(JsonReader& r, JsonRef v) {
  if (json_kind(*r.doc, v) != JsonKind::Array) return json_fail_type(r, v, "a sequence");
  return true;
}

// The array check comes before the clear, so a value of the wrong kind leaves the old list in
// place. Once elements are being read, a failure leaves the entries so far plus the one just added
// for the failing element.
bool json_read_string_list(JsonReader& r, JsonRef v, std::vector<std::string>& out) {
  if (!json_expect_array(r, v)) return false;
  out.clear();
  out.reserve(json_count(*r.doc, v));
  for (JsonRef e : json_children(*r.doc, v)) {
    if (!json_read_string(r, e, out.emplace_back())) return false;
  }
  return true;
}

// Takes a JSON array of numbers from 0 to 255. A bad element fails with its own message and
// position, not those of the list.
bool json_read_u8_list(JsonReader& r, JsonRef v, std::vector<std::uint8_t>& out) {
  if (!json_expect_array(r, v)) return false;
  out.clear();
  for (JsonRef e : json_children(*r.doc, v)) {
    if (!json_read_u8(r, e, out.emplace_back())) return false;
  }
  return true;
}

namespace {

// Shared shape check of the fixed-length arrays: returns the first element or fails.
bool fixed_array(JsonReader& r, JsonRef v, std::size_t n) {
  std::string expected = fmt::format("an array of length {}", n);
  if (json_kind(*r.doc, v) != JsonKind::Array) return json_fail_type(r, v, expected);
  std::uint32_t given = json_count(*r.doc, v);
  // A short array can only be known at its closing bracket, so the failure is placed at the end of
  // the array.
  if (given < n) {
    return json_fail_after(r, v, fmt::format("invalid length {}, expected {}", given, expected));
  }
  if (given > n) {
    JsonRef extra = json_first_child(v);
    // Taking n steps from the first child reaches the first surplus value: for n = 3 and five
    // values, three steps lead to the fourth.
    for (std::size_t i = 0; i < n; ++i) extra = json_next_sibling(*r.doc, extra);
    return json_fail_after(r, extra, "trailing characters");
  }
  return true;
}

}  // namespace

// The length is settled before any element is read. This keeps `i` below n, so the writes stay
// within the caller's n floats, and it means a wrong length is reported ahead of a bad element.
bool json_read_f32_array(JsonReader& r, JsonRef v, float* out, std::size_t n) {
  if (!fixed_array(r, v, n)) return false;
  std::size_t i = 0;
  for (JsonRef e : json_children(*r.doc, v)) {
    if (!json_read_f32(r, e, out[i++])) return false;
  }
  return true;
}

bool json_read_u8_array(JsonReader& r, JsonRef v, std::uint8_t* out, std::size_t n) {
  if (!fixed_array(r, v, n)) return false;
  std::size_t i = 0;
  for (JsonRef e : json_children(*r.doc, v)) {
    if (!json_read_u8(r, e, out[i++])) return false;
  }
  return true;
}

std::string json_error_text(const JsonError& e) {
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

}  // namespace sorvane
