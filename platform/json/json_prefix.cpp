// The leading-member reader: the SAX parser runs only until the wanted member's value is
// complete, then the handler ends the parse, so nothing after it is read or checked.
#include "json/json_prefix.h"

#include <rapidjson/filereadstream.h>
#include <rapidjson/memorystream.h>

#include <optional>

#include "json/json_builder.h"

namespace sorvane {

namespace {

// `out` must already hold the line feeds of the text, or `stream` must record them.
// `text_size` is the input's length when it is known: a NUL byte reads as the end of input
// to the stream, so only the length tells a NUL inside the text from the real end.
template <typename Stream>
JsonPrefixResult run(Stream& stream, std::string_view key, JsonDocument& out, JsonError& err,
                     std::optional<std::size_t> text_size) {
  json_detail::Builder builder;
  builder.doc = &out;
  json_detail::attach(builder, stream);
  builder.mode = json_detail::BuildMode::LeadingMember;
  builder.wanted_key = key;
  builder.recording = false;  // nothing is kept until the wanted key is seen

  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<json_detail::kParseFlags>(stream, builder);
  if (builder.found) return JsonPrefixResult::Found;
  if (!builder.root_is_object && builder.own_error.empty() &&
      (result || result.Code() == rapidjson::kParseErrorTermination)) {
    out = JsonDocument{};
    return JsonPrefixResult::NotFound;
  }
  if (result) {
    out = JsonDocument{};
    return JsonPrefixResult::NotFound;  // a whole object without the key
  }
  std::string message = builder.own_error;
  std::uint32_t offset = static_cast<std::uint32_t>(stream.Tell());
  if (message.empty()) {
    bool at_end = text_size ? result.Offset() >= *text_size : stream.Peek() == '\0';
    message = json_detail::parse_error_text(result.Code(), at_end, builder.stack_is_object);
    offset = static_cast<std::uint32_t>(result.Offset() + (at_end ? 0 : 1));
  }
  JsonPosition p = json_position(out, offset);
  err.message = std::move(message);
  err.line = p.line;
  err.column = p.column;
  out = JsonDocument{};
  return JsonPrefixResult::Failed;
}

}  // namespace

JsonPrefixResult read_leading_member(std::FILE* file, std::string_view key, JsonDocument& out,
                                     JsonError& err) {
  char buffer[8192];
  out = JsonDocument{};
  rapidjson::FileReadStream inner(file, buffer, sizeof buffer);
  json_detail::TrackingStream<rapidjson::FileReadStream> stream{&inner, &out.newlines};
  return run(stream, key, out, err, std::nullopt);
}

JsonPrefixResult read_leading_member(std::string_view text, std::string_view key,
                                     JsonDocument& out, JsonError& err) {
  out = JsonDocument{};
  if (json_detail::refuse_oversized(text, err)) return JsonPrefixResult::Failed;
  json_detail::scan_newlines(text, out.newlines);
  rapidjson::MemoryStream stream(text.data(), text.size());
  return run(stream, key, out, err, text.size());
}

}  // namespace sorvane
