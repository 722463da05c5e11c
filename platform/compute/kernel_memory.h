// The memory a kernel sees on the CPU back end: storage buffers (runtime-sized arrays bound
// to host memory, or one record), uniform records, workgroup-shared arrays and local arrays
// with GLSL's value semantics. Every element access is bounds-checked: an index outside stops the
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

// The variables below sit on cache lines of their own, and a bind that hands a variable
// what it already holds writes nothing. Between two launches the launching thread binds
// while every other thread waits to read those variables in the next launch's workgroups:
// a write to a line they hold (its own, or a neighbour's on the same line) makes each of
// them fetch the line anew, and most binds of a run of launches hand the variables the
// same memory again.

// A storage buffer: `T` or `const T` (read-only binding). Like a GPU descriptor, its length
// is the bound byte count divided by the element size, rounded down.
template <class T>
struct alignas(64) RuntimeArray {
  T* data = nullptr;
  uint32_t len = 0;
  const char* name;

  RuntimeArray(KernelModule& m, const char* array_name, uint32_t set, uint32_t binding,
               BindingKind kind)
      : name(array_name) {
    m.bindings.push_back({array_name, set, binding, kind, sizeof(T), false, this, &bind_thunk, nullptr});
  }
  static void bind_thunk(void* self, void* bytes_at, std::size_t bytes) {
    auto* a = static_cast<RuntimeArray*>(self);
    T* const data = static_cast<T*>(bytes_at);
    const auto len = static_cast<uint32_t>(bytes / sizeof(T));
    if (a->data == data && a->len == len) return;
    a->data = data;
    a->len = len;
  }
  template <std::integral I>
  T& operator[](I i) const {
    detail::check_index(i, len, "buffer", name);
    return data[i];
  }
  int length() const { return static_cast<int>(len); }  // GLSL's .length() is an int
};

namespace detail {
// Copies the record at the start of the bound memory into `value`. Binding a whole module
// may hand a variable memory meant for a sibling entry's variable at the same slot, so a
// short buffer is taken as far as it goes and zeros fill the rest; a launch checks the
// size of every record its own kernel uses (see bind in cpu_kernel_runner.h). A value that
// already holds the record is left unwritten.
inline void copy_record_in(void* value, std::size_t record_bytes, const void* data, std::size_t bytes) {
  if (bytes >= record_bytes) {
    if (std::memcmp(value, data, record_bytes) != 0) std::memcpy(value, data, record_bytes);
    return;
  }
  std::memset(value, 0, record_bytes);
  if (bytes != 0) std::memcpy(value, data, bytes);
}
}  // namespace detail

// A uniform block holding one record; the CPU back end copies the bound record at bind time.
template <class T>
struct alignas(64) Uniform {
  T value{};
  const char* name;
  Uniform(KernelModule& m, const char* uniform_name, uint32_t set, uint32_t binding)
      : name(uniform_name) {
    m.bindings.push_back({uniform_name, set, binding, BindingKind::uniform, sizeof(T), true, this,
                          &bind_thunk, nullptr});
  }
  static void bind_thunk(void* self, void* bytes_at, std::size_t bytes) {
    auto* u = static_cast<Uniform*>(self);
    detail::copy_record_in(static_cast<void*>(&u->value), sizeof(T), bytes_at, bytes);
  }
};

// A storage buffer holding one record (`T`, or `const T` for a read-only binding) that
// kernels name directly, as GLSL does for a block whose only member is not an array. A C++
// reference cannot be re-pointed at each launch, so the record is copied in when it is
// bound and, for a writable binding, copied back once every workgroup of a kernel that uses
// it has finished: within a dispatch all workgroups share the one copy (atomics on its
// members still combine), and the next launch sees the result in the buffer.
template <class T>
struct alignas(64) RecordBuffer {
  using Record = std::remove_const_t<T>;
  Record value{};
  void* bound = nullptr;
  std::size_t bound_bytes = 0;
  const char* name;
  RecordBuffer(KernelModule& m, const char* buffer_name, uint32_t set, uint32_t binding,
               BindingKind kind)
      : name(buffer_name) {
    m.bindings.push_back({buffer_name, set, binding, kind, sizeof(Record), true, this, &bind_thunk,
                          std::is_const_v<T> ? nullptr : &write_back_thunk});
  }
  static void bind_thunk(void* self, void* bytes_at, std::size_t bytes) {
    auto* r = static_cast<RecordBuffer*>(self);
    if (r->bound != bytes_at || r->bound_bytes != bytes) {
      r->bound = bytes_at;
      r->bound_bytes = bytes;
    }
    detail::copy_record_in(static_cast<void*>(&r->value), sizeof(Record), bytes_at, bytes);
  }
  // The memory is left unwritten where it already holds the record (a kernel that only
  // read it, or wrote what was there).
  static void write_back_thunk(void* self) {
    auto* r = static_cast<RecordBuffer*>(self);
    if (r->bound != nullptr && r->bound_bytes >= sizeof(Record) &&
        std::memcmp(r->bound, static_cast<const void*>(&r->value), sizeof(Record)) != 0)
      std::memcpy(r->bound, static_cast<const void*>(&r->value), sizeof(Record));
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
