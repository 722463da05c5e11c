// UTF-8 decoding and the character classes of names. The lower-case mapping comes from the
// C library's wide-character tables of the "C.UTF-8" locale, which cover all of Unicode's
// simple mappings; without that locale only ASCII letters change.
#include "scenario/scenario_text.h"

#include "base/text.h"

#include <locale>

namespace sorvane {

namespace {

// Decodes one character at `i`, advancing it; U+FFFD (and one byte) for a bad sequence.
char32_t next_char(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte (0x80 to 0xBF) or 0xF8 and above gives 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Just the lead byte is consumed, so decoding resumes at the next byte, which may itself start
    // a good character.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    v = (v << 6) | (cc & 0x3F);
  }
  // Indexed by length, to refuse overlong forms: 0xC0 0xAF decodes to 0x2F, below the 0x80 a
  // two-byte sequence must reach. Surrogates and values past U+10FFFF are refused too.
  static constexpr char32_t MIN_OF_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < MIN_OF_LENGTH[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return v;
}

// The locale is built once, on the first call, and is static because the returned facet reference
// is valid only while a locale holding it exists.
const std::ctype<wchar_t>& wide_ctype() {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(loc);
}

bool is_stem_replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\':
    case U'|':
      return true;
  }
  return is_control_character(c);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_char(text, i);
    // A real U+FFFD takes three bytes; one byte consumed means a bad sequence.
    if (c == 0xFFFD && i == at + 1) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Empty text counts as blank; a bad byte does not, since it decodes to U+FFFD.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_unicode_white_space(next_char(text, i))) return false;
  }
  return true;
}

// Counts code points, not bytes, with each bad byte counting as one.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

// Maps one code point to one code point, so mappings that would change the count are not applied.
std::string lower_case(std::string_view text) {
  const std::ctype<wchar_t>& ct = wide_ctype();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    append_utf8(out, static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(c))));
  }
  return out;
}

std::string scenario_file_stem(std::string_view name) {
  std::u32string chars;
  // The limit applies before trimming, so leading spaces use up part of it.
  for (std::size_t i = 0; i < name.size() && chars.size() < MAX_SCENARIO_NAME_CHARS;) {
    const char32_t c = next_char(name, i);
    // Different names can share a stem: "a:b" and "a?b" both give "a_b".
    chars += is_stem_replaced(c) ? U'_' : c;
  }
  // White space goes before dots, so " .a. " becomes "a".
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_unicode_white_space(chars[begin])) ++begin;
  while (end > begin && is_unicode_white_space(chars[end - 1])) --end;
  while (begin < end && chars[begin] == U'.') ++begin;
  while (end > begin && chars[end - 1] == U'.') --end;
  // Reached for an empty or blank name and for one of dots alone, such as "..".
  if (begin == end) return "scenario";
  std::string out;
  for (std::size_t k = begin; k < end; ++k) append_utf8(out, chars[k]);
  return out;
}

}  // namespace sorvane
