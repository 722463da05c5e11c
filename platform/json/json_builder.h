// Internal to platform_json: the SAX handler that turns RapidJSON's events into
// `JsonDocument` nodes, and the file stream wrapper that counts consumed bytes and records
// line feeds. Shared by the document, element and leading-member readers; not installed
// for other modules (it pulls in RapidJSON).
#pragma once

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_document.h"
#include "json/json_elements.h"

namespace sorvane::json_detail {

// Wraps a RapidJSON input stream whose text we cannot scan beforehand (a file); counts
// every byte taken and notes where line feeds are.
template <typename Inner>
struct TrackingStream {
  typedef char Ch;
  Inner* in;
  std::vector<std::uint32_t>* newlines;
  std::size_t taken = 0;

  Ch Peek() const { return in->Peek(); }
  Ch Take() {
    Ch c = in->Take();
    if (c == '\n') newlines->push_back(static_cast<std::uint32_t>(taken));
    ++taken;
    return c;
  }
  std::size_t Tell() const { return taken; }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
};

// What the builder keeps: every value; only the value of one top-level member; or each
// element of a top-level array, handed out as soon as it is complete and then dropped.
enum class BuildMode : std::uint8_t { Everything, LeadingMember, Elements };

struct Builder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
  JsonDocument* doc = nullptr;
  // Bytes consumed so far, asked of the stream the parser reads.
  std::size_t (*tell)(const void* stream) = nullptr;
  const void* stream = nullptr;
  BuildMode mode = BuildMode::Everything;
  std::string_view wanted_key;
  JsonElementFn on_element = nullptr;  // Elements mode
  void* element_context = nullptr;
  bool element_failed = false;  // the callback refused an element

  std::vector<std::uint32_t> stack;  // open containers being recorded
  std::vector<bool> stack_is_object;  // every open container, recorded or not
  std::uint32_t pending_key = 0;  // the next member's name in the arena
  std::uint32_t pending_key_len = 0;
  std::uint32_t pending_key_end = 0;
  // Names already in the arena by member position: objects of one shape (the rows of a
  // table, the particles of a scenario) repeat their names, which are then stored once.
  struct KeySlot {
    std::uint32_t offset;
    std::uint32_t len;
  };
  std::vector<KeySlot> key_cache;
  bool recording = true;
  bool found = false;           // LeadingMember: the wanted value is complete
  bool root_is_object = false;  // LeadingMember: the document starts with '{'
  std::string own_error;        // set when the handler itself ends the parse
  // Most values kept; past it the parse ends with "more than {} values in the document".
  std::size_t max_values = SIZE_MAX;
  std::uint32_t own_error_offset = 0;
  bool root_not_array = false;

  std::uint32_t pos() const { return static_cast<std::uint32_t>(tell(stream)); }

  std::uint32_t push(JsonKind kind) {
    JsonNode n;
    n.kind = kind;
    n.open = n.end = pos();
    if (!stack.empty()) {
      JsonNode& parent = doc->nodes[stack.back()];
      ++parent.count;
      if (parent.kind == JsonKind::Object) {
        n.key = pending_key;
        n.key_len = pending_key_len;
        n.key_end = pending_key_end;
      }
    }
    std::uint32_t index = static_cast<std::uint32_t>(doc->nodes.size());
    n.next = index + 1;
    doc->nodes.push_back(n);
    return index;
  }

  // After a complete value at the current depth: in LeadingMember mode, ends the parse
  // once the wanted member's value is done.
  bool value_done(std::uint32_t index) {
    if (mode == BuildMode::LeadingMember && recording && stack.empty()) {
      found = true;
      return false;
    }
    if (mode == BuildMode::Elements && stack.size() == 1) {
      if (!on_element(element_context, *doc, JsonRef{index})) {
        element_failed = true;
        return false;
      }
      // The element has been read: keep only the root array (and the line table).
      doc->nodes.resize(1);
      doc->arena.clear();
      key_cache.clear();
    }
    return true;
  }

  // Elements mode: anything but an array at the top is a type error.
  bool root_must_be_array(JsonKind kind) {
    if (mode != BuildMode::Elements || !stack_is_object.empty() || kind == JsonKind::Array) {
      return true;
    }
    own_error_offset = kind == JsonKind::Object ? pos() + 1 : pos();
    return false;
  }

  // Refuses one more value once the document holds `max_values`.
  bool room_for_value() {
    if (doc->nodes.size() < max_values) return true;
    own_error = "more than " + std::to_string(max_values) + " values in the document";
    return false;
  }

  bool scalar(JsonKind kind, const char* text, std::size_t len) {
    if (!recording) return true;
    if (!room_for_value()) return false;
    std::uint32_t i = push(kind);
    if (text) {
      doc->nodes[i].text = static_cast<std::uint32_t>(doc->arena.size());
      doc->nodes[i].text_len = static_cast<std::uint32_t>(len);
      doc->arena.append(text, len);
    }
    if (!root_must_be_array(kind)) {
      root_not_array = true;  // the node stays so the caller can describe it
      return false;
    }
    return value_done(i);
  }

  bool Null() { return scalar(JsonKind::Null, nullptr, 0); }
  bool Bool(bool b) { return scalar(b ? JsonKind::True : JsonKind::False, nullptr, 0); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    return scalar(JsonKind::Number, s, len);
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return scalar(JsonKind::String, s, len);
  }

  bool open(JsonKind kind) {
    if (stack_is_object.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
      own_error = "recursion limit exceeded";
      return false;
    }
    if (mode == BuildMode::LeadingMember && stack_is_object.empty()) {
      root_is_object = kind == JsonKind::Object;
      if (!root_is_object) return false;  // not an object: nothing to find
      stack_is_object.push_back(true);
      recording = false;
      return true;
    }
    if (!root_must_be_array(kind)) {
      root_not_array = true;
      push(kind);
      return false;
    }
    stack_is_object.push_back(kind == JsonKind::Object);
    if (recording) {
      if (!room_for_value()) return false;
      std::uint32_t i = push(kind);
      // The iterative parser calls us before it takes the bracket itself.
      doc->nodes[i].open = doc->nodes[i].end = pos() + 1;
      stack.push_back(i);
    }
    return true;
  }
  bool close() {
    stack_is_object.pop_back();
    if (!recording) return true;
    if (stack.empty()) return true;  // the top-level object in LeadingMember mode
    std::uint32_t index = stack.back();
    JsonNode& n = doc->nodes[index];
    n.next = static_cast<std::uint32_t>(doc->nodes.size());
    n.end = pos() + 1;  // the closing bracket is taken after this call
    stack.pop_back();
    return value_done(index);
  }

  bool StartObject() { return open(JsonKind::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonKind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (mode == BuildMode::LeadingMember && stack_is_object.size() == 1) {
      recording = std::string_view(s, len) == wanted_key;
      return true;
    }
    if (!recording) return true;
    std::size_t ordinal = doc->nodes[stack.back()].count;
    if (ordinal >= key_cache.size()) key_cache.resize(ordinal + 1, KeySlot{0, 0xFFFFFFFFu});
    KeySlot& slot = key_cache[ordinal];
    if (slot.len != len || doc->arena.compare(slot.offset, len, s, len) != 0) {
      slot.offset = static_cast<std::uint32_t>(doc->arena.size());
      slot.len = len;
      doc->arena.append(s, len);
    }
    pending_key = slot.offset;
    pending_key_len = slot.len;
    pending_key_end = pos();
    return true;
  }
};

template <typename Stream>
std::size_t tell_of(const void* stream) {
  return static_cast<const Stream*>(stream)->Tell();
}

template <typename Stream>
void attach(Builder& b, const Stream& stream) {
  b.tell = &tell_of<Stream>;
  b.stream = &stream;
}

// Offsets of every line feed of a text we hold whole (one memchr pass).
void scan_newlines(std::string_view text, std::vector<std::uint32_t>& out);

// Positions and arena offsets are 32-bit: a longer text is refused before any byte is read
// (its error is set at line 1, column 0), rather than parsed into wrapped offsets.
bool refuse_oversized(std::string_view text, JsonError& err);

constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

// Our wording of a parser error; `at_end` when the input ran out there; the open
// containers say what was being parsed.
std::string parse_error_text(rapidjson::ParseErrorCode code, bool at_end,
                             const std::vector<bool>& open_containers);

// A failed parse of a text held whole: message and place. A raw control character inside
// a string (which RapidJSON calls a bad escape, or for NUL the end of the string) is named
// as such at its own line and column, so a line break typed inside a string is not
// reported on the next line as something else.
JsonError text_parse_failure(std::string_view text, const JsonDocument& doc,
                             rapidjson::ParseResult result,
                             const std::vector<bool>& open_containers);

}  // namespace sorvane::json_detail
