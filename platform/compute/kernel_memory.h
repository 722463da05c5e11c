// The memory a kernel sees on the CPU back end: storage buffers (runtime-sized arrays bound
// to host memory), uniform records, workgroup-shared arrays and local arrays with GLSL's
// value semantics. Every element access is bounds-checked: an index outside stops the
// program naming the array, the index and the length, since the launch code must size
// every buffer for the counts it passes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernel_registry.h"

namespace sorvane::kl {

template <std::size_t N>
struct FixedString {  // a string literal as a template argument
  char text[N];
  constexpr FixedString(const char (&v)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = v[i];
  }
};

namespace detail {
[[noreturn, gnu::cold, gnu::noinline]] void out_of_bounds(const char* what, const char* name,
                                                          uint64_t index, uint64_t length);
[[noreturn, gnu::cold, gnu::noinline]] void out_of_bounds_negative(const char* what,
                                                                   const char* name, int64_t index,
                                                                   uint64_t length);

template <std::integral I>
inline void check_index(I i, uint64_t length, const char* what, const char* name) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) [[unlikely]]
      out_of_bounds_negative(what, name, static_cast<int64_t>(i), length);
  }
  if (static_cast<uint64_t>(i) >= length) [[unlikely]]
    out_of_bounds(what, name, static_cast<uint64_t>(i), length);
}
}  // namespace detail

// A storage buffer: `T` or `const T` (read-only binding). Like a GPU descriptor, its length
// is the bound byte count divided by the element size, rounded down.
template <class T>
struct RuntimeArray {
  T* data = nullptr;
  uint32_t len = 0;
  const char* name;

  RuntimeArray(KernelModule& m, const char* array_name, uint32_t set, uint32_t binding,
               BindingKind kind)
      : name(array_name) {
    m.bindings.push_back({array_name, set, binding, kind, sizeof(T), this, &bind_thunk});
  }
  static void bind_thunk(void* self, void* bytes_at, std::size_t bytes) {
    auto* a = static_cast<RuntimeArray*>(self);
    a->data = static_cast<T*>(bytes_at);
    a->len = static_cast<uint32_t>(bytes / sizeof(T));
  }
  template <std::integral I>
  T& operator[](I i) const {
    detail::check_index(i, len, "buffer", name);
    return data[i];
  }
  int length() const { return static_cast<int>(len); }  // GLSL's .length() is an int
};

// A uniform block holding one record; the CPU back end copies the bound record at bind time.
// A module may declare other entries' buffers at the same slot, so a uniform can be handed a
// buffer that is not its record: it takes what there is and reads zeros past it (the launch
// refuses an empty uniform argument of the kernel it runs).
template <class T>
struct Uniform {
  T value{};
  const char* name;
  Uniform(KernelModule& m, const char* uniform_name, uint32_t set, uint32_t binding)
      : name(uniform_name) {
    m.bindings.push_back(
        {uniform_name, set, binding, BindingKind::uniform, sizeof(T), this, &bind_thunk});
  }
  static void bind_thunk(void* self, void* bytes_at, std::size_t bytes) {
    auto* u = static_cast<Uniform*>(self);
    const std::size_t n = bytes < sizeof(T) ? bytes : sizeof(T);
    std::memset(static_cast<void*>(&u->value), 0, sizeof(T));
    if (n != 0) std::memcpy(static_cast<void*>(&u->value), bytes_at, n);
  }
};

// A workgroup-shared array; the runners zero it before each workgroup starts.
template <class T, uint32_t N, FixedString Name>
struct SharedArray {
  T v[N];
  template <std::integral I>
  T& operator[](I i) {
    detail::check_index(i, N, "shared array", Name.text);
    return v[i];
  }
  void clear() { std::memset(static_cast<void*>(v), 0, sizeof v); }
  static constexpr int length() { return static_cast<int>(N); }
};

// A function-local array that copies like a value, as GLSL arrays do (C arrays decay).
template <class T, uint32_t N>
struct LocalArray {
  T v[N];
  template <std::integral I>
  T& operator[](I i) {
    detail::check_index(i, N, "local array", "");
    return v[i];
  }
  template <std::integral I>
  const T& operator[](I i) const {
    detail::check_index(i, N, "local array", "");
    return v[i];
  }
  static constexpr int length() { return static_cast<int>(N); }
};

}  // namespace sorvane::kl
