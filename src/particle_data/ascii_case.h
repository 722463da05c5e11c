// Comparing names with ASCII letters folded to one case: special-behaviour names and
// palette labels are matched this way (same length, A-Z equal to a-z, other bytes as they
// are), never by locale rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvane {

inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace sorvane
