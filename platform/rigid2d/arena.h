// The storage behind every rigid-body set: a vector of slots, each holding an element or
// nothing, and a free list threading the empty slots. Insertion takes the most recently
// freed slot before growing the vector, so indices stay dense under churn; removal bumps
// the slot's generation so that handles to the removed element stop resolving. Elements
// are visited in slot (arena) order by walking `slots` and skipping empty ones.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rigid2d/handle.h"

namespace sorvane::rigid2d {

template <typename T>
struct ArenaSlot {
  std::optional<T> value{};
  uint32_t generation = 0;
  uint32_t next_free = kInvalidIndex;  // meaningful only while the slot is empty
};

template <typename T>
struct Arena {
  std::vector<ArenaSlot<T>> slots{};
  uint32_t free_head = kInvalidIndex;
  uint32_t live = 0;
};

struct ArenaIndex {
  uint32_t index = kInvalidIndex;
  uint32_t generation = kInvalidIndex;
};

template <typename T>
ArenaIndex arena_insert(Arena<T>& a, T value) {
  uint32_t i;
  if (a.free_head != kInvalidIndex) {
    i = a.free_head;
    a.free_head = a.slots[i].next_free;
    a.slots[i].next_free = kInvalidIndex;
  } else {
    i = static_cast<uint32_t>(a.slots.size());
    a.slots.emplace_back();
  }
  a.slots[i].value.emplace(std::move(value));
  ++a.live;
  return ArenaIndex{i, a.slots[i].generation};
}

template <typename T>
T* arena_get(Arena<T>& a, uint32_t index, uint32_t generation) {
  if (index >= a.slots.size()) return nullptr;
  ArenaSlot<T>& s = a.slots[index];
  if (!s.value || s.generation != generation) return nullptr;
  return &*s.value;
}
template <typename T>
const T* arena_get(const Arena<T>& a, uint32_t index, uint32_t generation) {
  if (index >= a.slots.size()) return nullptr;
  const ArenaSlot<T>& s = a.slots[index];
  if (!s.value || s.generation != generation) return nullptr;
  return &*s.value;
}

template <typename T>
std::optional<T> arena_remove(Arena<T>& a, uint32_t index, uint32_t generation) {
  if (arena_get(a, index, generation) == nullptr) return std::nullopt;
  ArenaSlot<T>& s = a.slots[index];
  std::optional<T> out = std::move(s.value);
  s.value.reset();
  ++s.generation;
  s.next_free = a.free_head;
  a.free_head = index;
  --a.live;
  return out;
}

}  // namespace sorvane::rigid2d
