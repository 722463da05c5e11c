// A parsed JSON text as a flat array of nodes that remember where each value ends, so that
// typed readers can report the line and column where reading stopped.
//
// Flow: `parse_json` runs the SAX parser over the text and appends one `JsonNode` per value
// in document order (a container's children follow it; `next` skips its whole subtree).
// Strings are stored decoded and numbers as their raw text in one arena, so a number can be
// converted to exactly the width its field needs. The document does not refer to the input
// text after parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

enum class JsonKind : std::uint8_t { Null, False, True, Number, String, Array, Object };

struct JsonNode {
  JsonKind kind = JsonKind::Null;
  std::uint32_t count = 0;    // elements of an array, members of an object
  std::uint32_t next = 0;     // index of the node after this value's subtree
  std::uint32_t text = 0;     // string (decoded) or number (raw) in `JsonDocument::arena`
  std::uint32_t text_len = 0;
  std::uint32_t key = 0;      // member name in the arena, when the parent is an object
  std::uint32_t key_len = 0;
  std::uint32_t key_end = 0;  // input offset just past the member name's closing quote
  std::uint32_t open = 0;     // input offset just past the value's first character
  std::uint32_t end = 0;      // input offset just past the value's last character
};

struct JsonDocument {
  std::vector<JsonNode> nodes;  // nodes[0] is the root once parsing succeeded
  std::string arena;
  std::vector<std::uint32_t> newlines;  // input offsets of every line feed read
};

// A value inside a document: the index of its node.
struct JsonRef {
  std::uint32_t index = 0;
};

// A failure with the place where reading stopped (line from 1; column counts the bytes of
// that line read so far, so it is the column of the last byte consumed).
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

struct JsonPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

// Line and column of an input offset (the position just past offset - 1).
JsonPosition json_position(const JsonDocument& doc, std::uint32_t offset);

// Most arrays and objects nested inside each other that the parser accepts.
constexpr int kJsonMaxDepth = 128;

// Offsets into a text are 32-bit, so texts of this many bytes (4 GiB) or more are refused.
constexpr std::uint64_t kJsonTextLimit = 0x100000000ull;

// Parses one JSON value; only white space may follow it. On failure `err` holds the
// parser's message and position and `doc` is emptied.
// `max_values` bounds the nodes kept (each 40 bytes), so that a text of many tiny values
// cannot take many times its own size in memory.
bool parse_json(std::string_view text, JsonDocument& doc, JsonError& err,
                std::size_t max_values = SIZE_MAX);

inline JsonRef json_root() { return JsonRef{0}; }
inline const JsonNode& json_node(const JsonDocument& doc, JsonRef v) { return doc.nodes[v.index]; }
inline JsonKind json_kind(const JsonDocument& doc, JsonRef v) { return doc.nodes[v.index].kind; }
inline std::uint32_t json_count(const JsonDocument& doc, JsonRef v) {
  return doc.nodes[v.index].count;
}
// Decoded string, or the raw text of a number.
inline std::string_view json_text(const JsonDocument& doc, JsonRef v) {
  const JsonNode& n = doc.nodes[v.index];
  return std::string_view(doc.arena).substr(n.text, n.text_len);
}
// Member name of a value inside an object.
inline std::string_view json_key(const JsonDocument& doc, JsonRef v) {
  const JsonNode& n = doc.nodes[v.index];
  return std::string_view(doc.arena).substr(n.key, n.key_len);
}
// First element or member value of a container (only valid when its count is not 0).
inline JsonRef json_first_child(JsonRef v) { return JsonRef{v.index + 1}; }
inline JsonRef json_next_sibling(const JsonDocument& doc, JsonRef v) {
  return JsonRef{doc.nodes[v.index].next};
}

// Range over the elements of an array or the member values of an object.
struct JsonChildren {
  struct Iter {
    const JsonDocument* doc;
    std::uint32_t index;
    std::uint32_t left;
    JsonRef operator*() const { return JsonRef{index}; }
    Iter& operator++() {
      index = doc->nodes[index].next;
      --left;
      return *this;
    }
    bool operator!=(const Iter& o) const { return left != o.left; }
  };
  const JsonDocument* doc;
  JsonRef parent;
  Iter begin() const { return Iter{doc, parent.index + 1, doc->nodes[parent.index].count}; }
  Iter end() const { return Iter{doc, 0, 0}; }
};
inline JsonChildren json_children(const JsonDocument& doc, JsonRef v) {
  return JsonChildren{&doc, v};
}

}  // namespace sorvane
