// Reading only the start of a document: the value of one member of the top-level object,
// stopping as soon as that value is complete so the rest of the input is never read (a
// scenario list needs only each file's "name").
//
// Flow: the SAX parser runs over a buffered file or a text; members before the wanted one
// are parsed (so malformed JSON there still fails) but not kept; the wanted value is stored
// as a one-value document and the parse is ended right after it.
#pragma once

#include <cstdio>
#include <string_view>

#include "json/json_document.h"

namespace sorvane {

// The outcome when nothing went wrong but the wanted member is not there: the document is
// not an object, or the object ends without the key.
enum class JsonPrefixResult : std::uint8_t { Found, NotFound, Failed };

// On Found, `out.nodes[0]` is the member's value (positions count from the input start).
// On Failed, `err` holds the parser's message. The file is read in 8 KiB blocks.
JsonPrefixResult read_leading_member(std::FILE* file, std::string_view key, JsonDocument& out,
                                     JsonError& err);
JsonPrefixResult read_leading_member(std::string_view text, std::string_view key,
                                     JsonDocument& out, JsonError& err);

}  // namespace sorvane
