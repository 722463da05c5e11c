// JSON text output: the compact streaming writer and the value tree with its compact and
// pretty forms.
#include "json/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace sorvane {

// Escapes quotes, backslashes and bytes below 0x20. Other bytes, including those of UTF-8
// sequences, are copied unchanged, and the input is not checked for valid UTF-8.
void json_append_quoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied: runs of plain bytes go at once
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes waiting before the special one, then starts the next run after it.
    // For `ab"c` this copies two bytes at i = 2 and sets `run` to 3; the append after the loop
    // adds the `c`.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// JSON has no spelling for NaN or the infinities, so these are written as null.
std::string json_f32_text(float v) { return std::isfinite(v) ? shortest_json(v) : "null"; }
std::string json_f64_text(double v) { return std::isfinite(v) ? shortest_json(v) : "null"; }

namespace {

// The separator rule of the streaming writer: a finished value sets `need_comma`, while an opening
// bracket or a key clears it. One flag is enough for any nesting depth, because a closed container
// counts as a finished value of its parent.
void comma(JsonWriter& w) {
  if (w.need_comma) w.out += ',';
}

std::string u64_text(std::uint64_t v) {
  // The longest 64-bit texts take 20 characters, including the sign of the smallest signed value,
  // so the conversion always fits. to_chars adds no terminator; the length comes from `r.ptr`.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string i64_text(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

void json_begin_object(JsonWriter& w) {
  comma(w);
  w.out += '{';
  w.need_comma = false;
}
// No separator is written before the bracket, so the flag left by the last member causes no
// trailing comma. The writer does not check that begin and end calls match; that is up to the
// caller.
void json_end_object(JsonWriter& w) {
  w.out += '}';
  w.need_comma = true;
}
void json_begin_array(JsonWriter& w) {
  comma(w);
  w.out += '[';
  w.need_comma = false;
}
void json_end_array(JsonWriter& w) {
  w.out += ']';
  w.need_comma = true;
}
// The separator goes before the key, and clearing the flag lets the value follow the colon
// directly. Each key must be followed by exactly one value or container.
void json_key(JsonWriter& w, std::string_view key) {
  comma(w);
  json_append_quoted(w.out, key);
  w.out += ':';
  w.need_comma = false;
}
void json_write_f32(JsonWriter& w, float v) {
  comma(w);
  w.out += json_f32_text(v);
  w.need_comma = true;
}
void json_write_f64(JsonWriter& w, double v) {
  comma(w);
  w.out += json_f64_text(v);
  w.need_comma = true;
}
void json_write_u64(JsonWriter& w, std::uint64_t v) {
  comma(w);
  w.out += u64_text(v);
  w.need_comma = true;
}
void json_write_i64(JsonWriter& w, std::int64_t v) {
  comma(w);
  w.out += i64_text(v);
  w.need_comma = true;
}
void json_write_bool(JsonWriter& w, bool v) {
  comma(w);
  w.out += v ? "true" : "false";
  w.need_comma = true;
}
void json_write_null(JsonWriter& w) {
  comma(w);
  w.out += "null";
  w.need_comma = true;
}
void json_write_string(JsonWriter& w, std::string_view s) {
  comma(w);
  json_append_quoted(w.out, s);
  w.need_comma = true;
}

JsonOut json_out_null() { return JsonOut{}; }
JsonOut json_out_bool(bool v) {
  JsonOut o;
  o.kind = v ? JsonKind::True : JsonKind::False;
  return o;
}
// A value that is not finite becomes a real Null node, not a Number holding the text "null", so
// code looking at `kind` sees what will be written.
JsonOut json_out_f32(float v) {
  if (!std::isfinite(v)) return json_out_null();
  JsonOut o;
  o.kind = JsonKind::Number;
  o.text = json_f32_text(v);
  return o;
}
JsonOut json_out_f64(double v) {
  if (!std::isfinite(v)) return json_out_null();
  JsonOut o;
  o.kind = JsonKind::Number;
  o.text = json_f64_text(v);
  return o;
}
JsonOut json_out_u64(std::uint64_t v) {
  JsonOut o;
  o.kind = JsonKind::Number;
  o.text = u64_text(v);
  return o;
}
JsonOut json_out_i64(std::int64_t v) {
  JsonOut o;
  o.kind = JsonKind::Number;
  o.text = i64_text(v);
  return o;
}
// The text is stored unescaped; quoting happens when the tree is written, so callers must not
// escape it beforehand.
JsonOut json_out_string(std::string_view s) {
  JsonOut o;
  o.kind = JsonKind::String;
  o.text.assign(s);
  return o;
}
JsonOut json_out_array() {
  JsonOut o;
  o.kind = JsonKind::Array;
  return o;
}
JsonOut json_out_object() {
  JsonOut o;
  o.kind = JsonKind::Object;
  return o;
}
void json_push(JsonOut& array, JsonOut value) { array.items.push_back(std::move(value)); }
// `keys` and `items` run in parallel and must grow together. Setting an existing key replaces its
// value and keeps its place, so an object has no repeated keys as long as it is filled through
// here. The search is linear, so the cost of filling grows with the square of the key count.
void json_set(JsonOut& object, std::string_view key, JsonOut value) {
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == key) {
      object.items[i] = std::move(value);
      return;
    }
  }
  object.keys.emplace_back(key);
  object.items.push_back(std::move(value));
}

namespace {

// Arrays and objects write nothing here; both tree writers deal with them before calling this.
void write_scalar(std::string& out, const JsonOut& v) {
  switch (v.kind) {
    case JsonKind::Null:
      out += "null";
      break;
    case JsonKind::False:
      out += "false";
      break;
    case JsonKind::True:
      out += "true";
      break;
    case JsonKind::Number:
      out += v.text;
      break;
    case JsonKind::String:
      json_append_quoted(out, v.text);
      break;
    default:
      break;
  }
}

// Object members come out in the order they were first set, unlike in the pretty form, which sorts
// them.
void write_compact(std::string& out, const JsonOut& v) {
  if (v.kind == JsonKind::Array) {
    out += '[';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i) out += ',';
      write_compact(out, v.items[i]);
    }
    out += ']';
  } else if (v.kind == JsonKind::Object) {
    out += '{';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i) out += ',';
      json_append_quoted(out, v.keys[i]);
      out += ':';
      write_compact(out, v.items[i]);
    }
    out += '}';
  } else {
    write_scalar(out, v);
  }
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The caller has already indented the line on which a value starts, so `depth` is used only for
// the children, one level deeper, and for the closing bracket. An array holding 1 at depth 0 gives
// "[", then "1" after two spaces, then "]" at the margin. Empty containers stay on one line.
void write_pretty(std::string& out, const JsonOut& v, int depth) {
  if (v.kind == JsonKind::Array) {
    if (v.items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i) out += ",\n";
      indent(out, depth + 1);
      write_pretty(out, v.items[i], depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += ']';
  } else if (v.kind == JsonKind::Object) {
    if (v.items.empty()) {
      out += "{}";
      return;
    }
    // Sorts indexes instead of the members, since `v` is const and each key must stay paired with
    // its item.
    std::vector<std::size_t> order(v.items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::string compares bytes as unsigned char: this is byte order.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
    out += "{\n";
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) out += ",\n";
      indent(out, depth + 1);
      json_append_quoted(out, v.keys[order[i]]);
      out += ": ";
      write_pretty(out, v.items[order[i]], depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += '}';
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

std::string json_write_compact(const JsonOut& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string json_write_pretty(const JsonOut& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

}  // namespace sorvane
