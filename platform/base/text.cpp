// Shortest round-trip float text through std::to_chars, and the JSON form that keeps a
// decimal point on whole values so they read back as floats.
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

}  // namespace sorvane
