// GLSL's built-in variables and functions as the CPU back end provides them to kernels:
// the invocation ids (per thread, or per coroutine for barrier kernels), atomics, barriers
// and memory barriers. Math and vector types come from glm (see kl_types.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include <glm/glm.hpp>

namespace sorvane::kl {

struct KernelInfo;

namespace detail {
struct InvocationState {
  glm::uvec3 global_id{};
  glm::uvec3 local_id{};
  glm::uvec3 workgroup_id{};
  glm::uvec3 num_workgroups{};
  glm::uvec3 workgroup_size{};
  uint32_t local_index = 0;
  const KernelInfo* kernel = nullptr;
  // Set only while the runner has resumed an invocation coroutine of this thread: a barrier
  // suspends that coroutine; anywhere else (a plain runner) a barrier does nothing.
  bool in_coroutine = false;
  void* coroutine = nullptr;
};
// constinit: plain thread-pointer-relative loads, no TLS wrapper call on each access.
inline thread_local constinit InvocationState tls_invocation{};

void barrier_in_coroutine();
}  // namespace detail

namespace lang {
template <class T>
using arg_t = std::type_identity_t<T>;

// Atomic read-modify-write on buffer and shared elements: workgroups run on several threads
// at once, so these must be real atomic operations (sequentially consistent).
constexpr auto kl_order = std::memory_order_seq_cst;
template <class T>
T atomicAdd(T& m, arg_t<T> v) { return std::atomic_ref<T>(m).fetch_add(v, kl_order); }
template <class T>
T atomicAnd(T& m, arg_t<T> v) { return std::atomic_ref<T>(m).fetch_and(v, kl_order); }
template <class T>
T atomicOr(T& m, arg_t<T> v) { return std::atomic_ref<T>(m).fetch_or(v, kl_order); }
template <class T>
T atomicXor(T& m, arg_t<T> v) { return std::atomic_ref<T>(m).fetch_xor(v, kl_order); }
template <class T>
T atomicExchange(T& m, arg_t<T> v) { return std::atomic_ref<T>(m).exchange(v, kl_order); }
template <class T>
T atomicMin(T& m, arg_t<T> v) {
  std::atomic_ref<T> a(m);
  T old = a.load(kl_order);
  while (v < old && !a.compare_exchange_weak(old, v, kl_order)) {
  }
  return old;
}
template <class T>
T atomicMax(T& m, arg_t<T> v) {
  std::atomic_ref<T> a(m);
  T old = a.load(kl_order);
  while (v > old && !a.compare_exchange_weak(old, v, kl_order)) {
  }
  return old;
}
template <class T>
T atomicCompSwap(T& m, arg_t<T> compare, arg_t<T> v) {
  std::atomic_ref<T>(m).compare_exchange_strong(compare, v, kl_order);
  return compare;
}
// Atomic loads and stores of the memory-scope extension. A read-only buffer element is a
// const T&; loading it atomically is still allowed.
template <class T>
T atomicLoad(const T& m, int, int, int) {
  return std::atomic_ref<T>(const_cast<T&>(m)).load(kl_order);
}
template <class T>
void atomicStore(T& m, arg_t<T> v, int, int, int) { std::atomic_ref<T>(m).store(v, kl_order); }
// Scoped forms: scope and semantics only matter to the GPU memory model; on the CPU every
// atomic is sequentially consistent already.
template <class T>
T atomicAdd(T& m, arg_t<T> v, int, int, int) { return atomicAdd(m, v); }
template <class T>
T atomicOr(T& m, arg_t<T> v, int, int, int) { return atomicOr(m, v); }
template <class T>
T atomicMin(T& m, arg_t<T> v, int, int, int) { return atomicMin(m, v); }
template <class T>
T atomicMax(T& m, arg_t<T> v, int, int, int) { return atomicMax(m, v); }
template <class T>
T atomicExchange(T& m, arg_t<T> v, int, int, int) { return atomicExchange(m, v); }

constexpr int gl_ScopeDevice = 1;
constexpr int gl_ScopeWorkgroup = 2;
constexpr int gl_ScopeSubgroup = 3;
constexpr int gl_ScopeInvocation = 4;
constexpr int gl_ScopeQueueFamily = 5;
constexpr int gl_StorageSemanticsNone = 0x0;
constexpr int gl_StorageSemanticsBuffer = 0x40;
constexpr int gl_StorageSemanticsShared = 0x100;
constexpr int gl_SemanticsRelaxed = 0x0;
constexpr int gl_SemanticsAcquire = 0x2;
constexpr int gl_SemanticsRelease = 0x4;
constexpr int gl_SemanticsAcquireRelease = 0x8;
constexpr int gl_SemanticsMakeAvailable = 0x2000;
constexpr int gl_SemanticsMakeVisible = 0x4000;

// Workgroup barrier: suspends the invocation's coroutine; outside one it does nothing,
// because a plain runner runs the invocations one after another and every earlier write is
// already visible to a later invocation.
inline void barrier() {
  if (detail::tls_invocation.in_coroutine) detail::barrier_in_coroutine();
}
inline void controlBarrier(int, int, int, int) { barrier(); }
// A workgroup runs on one thread: shared memory is coherent, only stop compiler reordering.
inline void memoryBarrierShared() { std::atomic_signal_fence(std::memory_order_seq_cst); }
inline void groupMemoryBarrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }
inline void memoryBarrierBuffer() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void memoryBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void memoryBarrier(int, int, int) { std::atomic_thread_fence(std::memory_order_seq_cst); }
}  // namespace lang

}  // namespace sorvane::kl
