// Element-by-element parsing of a top-level array: the node builder calls back at every
// completed element and then forgets it; only the line table lives for the whole text.
#include "json/json_elements.h"

#include <rapidjson/memorystream.h>

#include "json/json_builder.h"
#include "json/json_record.h"

namespace sorvane {

// The reader drives the builder over the text, and the builder hands finished elements to `fn`.
// The checks after the parse go from most to least specific: a stop asked for by the callback, a
// top level that is not an array, a parse failure, then leftover text.
JsonElementsResult parse_json_elements(std::string_view text, JsonElementFn fn, void* context,
                                       JsonError& err) {
  if (json_detail::refuse_oversized(text, err)) return JsonElementsResult::Failed;
  JsonDocument doc;
  json_detail::scan_newlines(text, doc.newlines);
  rapidjson::MemoryStream stream(text.data(), text.size());
  json_detail::Builder builder;
  builder.doc = &doc;
  json_detail::attach(builder, stream);
  builder.mode = json_detail::BuildMode::Elements;
  builder.on_element = fn;
  builder.element_context = context;

  auto fail = [&](std::string message, std::uint32_t offset) {
    JsonPosition p = json_position(doc, offset);
    err.message = std::move(message);
    err.line = p.line;
    err.column = p.column;
    return JsonElementsResult::Failed;
  };

  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<json_detail::kParseFlags>(stream, builder);
  // Tested before `result`, since a parse ended by the callback is not a parser error. `err` is
  // not written on this path.
  if (builder.element_failed) return JsonElementsResult::Stopped;
  if (builder.root_not_array) {
    return fail("invalid type: " + json_describe(doc, JsonRef{0}) + ", expected a sequence",
                builder.own_error_offset);
  }
  if (!result) {
    if (!builder.own_error.empty()) {
      return fail(builder.own_error, static_cast<std::uint32_t>(stream.Tell()));
    }
    err = json_detail::text_parse_failure(text, doc, result, builder.stack_is_object);
    return JsonElementsResult::Failed;
  }
  // Only JSON white space may follow the array. The offset given is one past the offending byte,
  // so a stray `x` at index 4 is reported with offset 5.
  for (std::size_t i = stream.Tell(); i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return fail("trailing characters", static_cast<std::uint32_t>(i + 1));
    }
  }
  return JsonElementsResult::Done;
}

}  // namespace sorvane
