// Whole-document parsing: RapidJSON's SAX reader feeds the node builder; afterwards only
// white space may follow the value. Parser errors get our own wording and the position of
// the byte where parsing stopped.
#include "json/json_document.h"

#include <rapidjson/memorystream.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "json/json_builder.h"

namespace sorvane {

namespace json_detail {

// End of input is handled first, because the parser's code alone does not tell a wrong byte from a
// missing one. The innermost open container then picks the wording: for `[1, {"a": 1` the last
// flag is true, so the text names an object.
std::string parse_error_text(rapidjson::ParseErrorCode code, bool at_end,
                             const std::vector<bool>& open_containers) {
  using namespace rapidjson;
  if (at_end) {
    if (code == kParseErrorStringMissQuotationMark) return "EOF while parsing a string";
    if (open_containers.empty() || code == kParseErrorDocumentEmpty) {
      return "EOF while parsing a value";
    }
    return open_containers.back() ? "EOF while parsing an object" : "EOF while parsing a list";
  }
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid:
      return "expected value";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorObjectMissName:
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid unicode code point";
    case kParseErrorStringEscapeInvalid:
      return "invalid escape";
    case kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in string";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return "syntax error";
  }
}

// Needs the line table in `doc`, so it has to run before the caller empties the document.
JsonError text_parse_failure(std::string_view text, const JsonDocument& doc,
                             rapidjson::ParseResult result,
                             const std::vector<bool>& open_containers) {
  using namespace rapidjson;
  const std::size_t at = result.Offset();
  JsonError err;
  const bool string_error = result.Code() == kParseErrorStringEscapeInvalid ||
                            result.Code() == kParseErrorStringMissQuotationMark ||
                            result.Code() == kParseErrorStringInvalidEncoding;
  if (string_error && at < text.size() && static_cast<unsigned char>(text[at]) < 0x20) {
    // The column of the character itself: one past the bytes of its line before it.
    JsonPosition p = json_position(doc, static_cast<std::uint32_t>(at));
    err.message = fmt::format("control character (\\u{:04X}) while parsing a string",
                              static_cast<unsigned>(static_cast<unsigned char>(text[at])));
    err.line = p.line;
    err.column = p.column + 1;
    return err;
  }
  // A NUL byte reads as the end of input to the stream, so compare with the real size.
  const bool at_end = at >= text.size();
  // The offending byte counts as read, so an error at offset 3 of the first line is column 4. At
  // the end there is no such byte, and the text's size is used.
  JsonPosition p =
      json_position(doc, static_cast<std::uint32_t>(at_end ? text.size() : at + 1));
  err.message = parse_error_text(result.Code(), at_end, open_containers);
  err.line = p.line;
  err.column = p.column;
  return err;
}

// Offsets come out in ascending order, which the binary search in `json_position` depends on. An
// empty text never enters the loop.
void scan_newlines(std::string_view text, std::vector<std::uint32_t>& out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!hit) break;
    const char* nl = static_cast<const char*>(hit);
    out.push_back(static_cast<std::uint32_t>(nl - begin));
    p = nl + 1;
  }
}

// The largest accepted size is 0xFFFFFFFF, so even the offset just past the last byte fits in 32
// bits.
bool refuse_oversized(std::string_view text, JsonError& err) {
  if (text.size() < kJsonTextLimit) return false;
  err.message = "input of 4 GiB or more";
  err.line = 1;
  err.column = 0;
  return true;
}

}  // namespace json_detail

JsonPosition json_position(const JsonDocument& doc, std::uint32_t offset) {
  // Line feeds before `offset` were consumed; the column counts bytes after the last one.
  auto it = std::lower_bound(doc.newlines.begin(), doc.newlines.end(), offset);
  std::uint64_t count = static_cast<std::uint64_t>(it - doc.newlines.begin());
  std::uint32_t line_start = count ? doc.newlines[count - 1] + 1 : 0;
  return JsonPosition{count + 1, offset - line_start};
}

namespace {

// The four characters JSON allows as white space; `isspace` would also accept vertical tab and
// form feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `offset` lies just past the byte to report, and `doc` must still hold its line feeds.
void set_error(JsonError& err, const JsonDocument& doc, std::string message,
               std::uint32_t offset) {
  JsonPosition p = json_position(doc, offset);
  err.message = std::move(message);
  err.line = p.line;
  err.column = p.column;
}

}  // namespace

bool parse_json(std::string_view text, JsonDocument& doc, JsonError& err,
                std::size_t max_values) {
  doc = JsonDocument{};
  if (json_detail::refuse_oversized(text, err)) return false;
  // The table covers the whole text before parsing starts; line feeds beyond an error do no harm,
  // since a lookup counts only those before its offset.
  json_detail::scan_newlines(text, doc.newlines);
  // Rough sizes from typical documents, to spare most regrowth on large inputs.
  doc.nodes.reserve(std::min(text.size() / 12 + 4, max_values));
  rapidjson::MemoryStream stream(text.data(), text.size());
  json_detail::Builder builder;
  builder.doc = &doc;
  builder.max_values = max_values;
  json_detail::attach(builder, stream);

  rapidjson::Reader reader;
  // The flags stop the parser after the root value, leaving the rest of the text to the loop
  // below. The result is also a failure when a builder callback returns false.
  rapidjson::ParseResult result = reader.Parse<json_detail::kParseFlags>(stream, builder);
  if (!result) {
    // Set when the builder itself ended the parse, over nesting depth or `max_values`; the
    // parser's code would then say only that it was stopped.
    if (!builder.own_error.empty()) {
      set_error(err, doc, builder.own_error, static_cast<std::uint32_t>(stream.Tell()));
    } else {
      err = json_detail::text_parse_failure(text, doc, result, builder.stack_is_object);
    }
    // Emptied only now, because both branches above read `doc.newlines` to place the error.
    doc = JsonDocument{};
    return false;
  }
  // Runs to the text's real size, so a NUL after the value is reported as trailing too. For `1 x`
  // the byte at index 2 gives column 3.
  for (std::size_t i = stream.Tell(); i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      set_error(err, doc, "trailing characters", static_cast<std::uint32_t>(i + 1));
      doc = JsonDocument{};
      return false;
    }
  }
  return true;
}

}  // namespace sorvane
