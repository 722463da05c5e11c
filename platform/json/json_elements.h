// Reading a top-level JSON array one element at a time: each element is handed to a
// callback as soon as its closing bracket (or last byte) has been read, then dropped. A
// table is thus read in text order, so the first failure reported is the first one in the
// text, whether it is a bad record or broken JSON after it, and memory stays at one
// element.
#pragma once

#include <string_view>

#include "json/json_document.h"

namespace sorvane {

// Reads one element; returns false to stop (the callback keeps its own error).
using JsonElementFn = bool (*)(void* context, const JsonDocument& doc, JsonRef element);

enum class JsonElementsResult : std::uint8_t {
  Done,     // every element was read and only white space follows the array
  Failed,   // `err` holds a parser error, or the top level is not an array
  Stopped,  // the callback returned false
};

JsonElementsResult parse_json_elements(std::string_view text, JsonElementFn fn, void* context,
                                       JsonError& err);

}  // namespace sorvane
