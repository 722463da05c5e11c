// Shortest round-trip float text through std::to_chars, and the JSON form that keeps a
// decimal point on whole values so they read back as floats; and UTF-8 encoding of one
// character, used by typed names and by the lower-casing of scenario names.
#include "text.h"

#include <charconv>
#include <cmath>

namespace sorvane {
namespace {

template <typename F>
std::string shortest_impl(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

template <typename F>
std::string json_impl(F v) {
  std::string s = shortest_impl(v);
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string shortest(float v) { return shortest_impl(v); }
std::string shortest(double v) { return shortest_impl(v); }
std::string shortest_json(float v) { return json_impl(v); }
std::string shortest_json(double v) { return json_impl(v); }

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace sorvane
