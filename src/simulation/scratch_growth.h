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

// Lists that runs on the pool fill side by side, one list per run. Each list keeps room
// for the longest list of the last pass and as much again, so a run that meets more items
// than it ever did still finds room: storage is taken only when the longest list grows by
// half (with one list per run, growing each to its own new maximum would allocate in some
// run pass after pass). Call before the runs fill their lists.
// `room` is the shared room, updated from the longest list of the last pass.
inline std::size_t grow_run_room(std::size_t longest, std::size_t& room) {
  if (4 * longest > 3 * room) room = 2 * longest;
  return room;
}

template <typename T>
void prepare_run_lists(std::vector<std::vector<T>>& lists, std::size_t runs, std::size_t& room) {
  if (lists.size() < runs) lists.resize(std::max(runs, 2 * lists.size()));
  std::size_t longest = 0;
  for (const std::vector<T>& list : lists) longest = std::max(longest, list.size());
  grow_run_room(longest, room);
  for (std::size_t r = 0; r < runs; ++r) {
    if (lists[r].capacity() < room) lists[r].reserve(room);
  }
}

}  // namespace sorvane
