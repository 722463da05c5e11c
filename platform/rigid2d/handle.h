// Generational handles of the rigid-body sets: an arena index plus the generation the slot
// had when the element was inserted. A slot's generation grows each time its element is
// removed, so a handle kept past a removal no longer resolves, even after the slot is reused.
// One struct per set keeps a body handle from being passed where a collider handle belongs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sorvane::rigid2d {

inline constexpr uint32_t kInvalidIndex = 0xFFFFFFFFu;

struct BodyHandle {
  uint32_t index = kInvalidIndex;
  uint32_t generation = kInvalidIndex;
  friend bool operator==(const BodyHandle&, const BodyHandle&) = default;
};

struct ColliderHandle {
  uint32_t index = kInvalidIndex;
  uint32_t generation = kInvalidIndex;
  friend bool operator==(const ColliderHandle&, const ColliderHandle&) = default;
};

struct ImpulseJointHandle {
  uint32_t index = kInvalidIndex;
  uint32_t generation = kInvalidIndex;
  friend bool operator==(const ImpulseJointHandle&, const ImpulseJointHandle&) = default;
};

struct MultibodyJointHandle {
  uint32_t index = kInvalidIndex;
  uint32_t generation = kInvalidIndex;
  friend bool operator==(const MultibodyJointHandle&, const MultibodyJointHandle&) = default;
};

// One 64-bit key per handle (generation high, index low), for hash maps keyed by handle.
inline uint64_t handle_key(uint32_t index, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | index;
}

}  // namespace sorvane::rigid2d

template <>
struct std::hash<sorvane::rigid2d::BodyHandle> {
  std::size_t operator()(const sorvane::rigid2d::BodyHandle& h) const noexcept {
    return std::hash<uint64_t>{}(sorvane::rigid2d::handle_key(h.index, h.generation));
  }
};
template <>
struct std::hash<sorvane::rigid2d::ColliderHandle> {
  std::size_t operator()(const sorvane::rigid2d::ColliderHandle& h) const noexcept {
    return std::hash<uint64_t>{}(sorvane::rigid2d::handle_key(h.index, h.generation));
  }
};
template <>
struct std::hash<sorvane::rigid2d::ImpulseJointHandle> {
  std::size_t operator()(const sorvane::rigid2d::ImpulseJointHandle& h) const noexcept {
    return std::hash<uint64_t>{}(sorvane::rigid2d::handle_key(h.index, h.generation));
  }
};
template <>
struct std::hash<sorvane::rigid2d::MultibodyJointHandle> {
  std::size_t operator()(const sorvane::rigid2d::MultibodyJointHandle& h) const noexcept {
    return std::hash<uint64_t>{}(sorvane::rigid2d::handle_key(h.index, h.generation));
  }
};
