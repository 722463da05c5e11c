// Text rules of scenario names and file names: UTF-8 decoding, Unicode white space and
// control characters, lower case for sorting, and the file stem made from a typed name.
//
// Pure functions over UTF-8 text; the save dialog, the save and the listing use them.
#pragma once

#include <string>
#include <string_view>

namespace sorvane {

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The characters with Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t c);

// True when the text is empty or holds only white space.
bool is_blank(std::string_view text);

// Number of characters (Unicode scalar values) of valid UTF-8 text.
std::size_t character_count(std::string_view text);

// Lower case of every character (simple one-to-one Unicode mappings), for sort keys.
std::string lower_case(std::string_view text);

// The file stem of a typed name: its first 80 characters, with control characters and
// the nine characters " * / : < > ? \ | replaced by '_', white space trimmed at both ends,
// then full stops removed at both ends; "scenario" when nothing is left.
std::string scenario_file_stem(std::string_view name);

// Most characters a scenario name holds.
inline constexpr std::size_t MAX_SCENARIO_NAME_CHARS = 80;

}  // namespace sorvane
