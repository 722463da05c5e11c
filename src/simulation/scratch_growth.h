// Scratch arrays that keep their storage from one pass to the next grow with room to
// spare: their sizes creep up as a scene settles or spreads, and growing to each new
// maximum exactly would allocate pass after pass.
#pragma once

#include <algorithm>
#include <vector>

namespace sorvane {

template <typename T>
void resize_with_headroom(std::vector<T>& v, std::size_t n) {
  if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
  v.resize(n);
}

// The same, every element set to `value`.
template <typename T>
void assign_with_headroom(std::vector<T>& v, std::size_t n, const T& value) {
  if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
  v.assign(n, value);
}

}  // namespace sorvane
