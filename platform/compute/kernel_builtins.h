// GLSL's built-in variables and functions as the CPU back end provides them to kernels:
// the invocation ids (per thread, or per coroutine for barrier kernels), atomics, barriers,
// memory barriers and the bit queries on uint. Math and vector types come from glm (see
// kl_types.h).
#pragma once

#include <atomic>
#include <bit>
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
// at once, so these must be real atomic operations. The forms without semantics are
// sequentially consistent: kernels may lean on them to order their plain writes.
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

// The C++ order of the memory-scope extension's semantics: an access that asks for no
// ordering gets none (on x86 a sequentially consistent store is a locked exchange, a
// relaxed one a plain move). The scope does not matter on the CPU: every thread shares
// one coherent memory.
constexpr bool kl_acquires(int semantics) {
  return (semantics & (gl_SemanticsAcquire | gl_SemanticsAcquireRelease)) != 0;
}
constexpr bool kl_releases(int semantics) {
  return (semantics & (gl_SemanticsRelease | gl_SemanticsAcquireRelease)) != 0;
}
constexpr std::memory_order kl_load_order(int semantics) {
  return kl_acquires(semantics) ? std::memory_order_acquire : std::memory_order_relaxed;
}
constexpr std::memory_order kl_store_order(int semantics) {
  return kl_releases(semantics) ? std::memory_order_release : std::memory_order_relaxed;
}
constexpr std::memory_order kl_rmw_order(int semantics) {
  if (kl_acquires(semantics) && kl_releases(semantics)) return std::memory_order_acq_rel;
  if (kl_acquires(semantics)) return std::memory_order_acquire;
  if (kl_releases(semantics)) return std::memory_order_release;
  return std::memory_order_relaxed;
}

// Atomic loads and stores of the memory-scope extension, in the order their semantics ask
// for. A read-only buffer element is a const T&; loading it atomically is still allowed.
template <class T>
T atomicLoad(const T& m, int, int, int semantics) {
  return std::atomic_ref<T>(const_cast<T&>(m)).load(kl_load_order(semantics));
}
template <class T>
void atomicStore(T& m, arg_t<T> v, int, int, int semantics) {
  std::atomic_ref<T>(m).store(v, kl_store_order(semantics));
}
// Scoped read-modify-write forms, in the order their semantics ask for.
template <class T>
T atomicAdd(T& m, arg_t<T> v, int, int, int semantics) {
  return std::atomic_ref<T>(m).fetch_add(v, kl_rmw_order(semantics));
}
template <class T>
T atomicOr(T& m, arg_t<T> v, int, int, int semantics) {
  return std::atomic_ref<T>(m).fetch_or(v, kl_rmw_order(semantics));
}
template <class T>
T atomicMin(T& m, arg_t<T> v, int, int, int semantics) {
  std::atomic_ref<T> a(m);
  const std::memory_order o = kl_rmw_order(semantics);
  T old = a.load(std::memory_order_relaxed);
  while (v < old && !a.compare_exchange_weak(old, v, o, std::memory_order_relaxed)) {
  }
  return old;
}
template <class T>
T atomicMax(T& m, arg_t<T> v, int, int, int semantics) {
  std::atomic_ref<T> a(m);
  const std::memory_order o = kl_rmw_order(semantics);
  T old = a.load(std::memory_order_relaxed);
  while (v > old && !a.compare_exchange_weak(old, v, o, std::memory_order_relaxed)) {
  }
  return old;
}
template <class T>
T atomicExchange(T& m, arg_t<T> v, int, int, int semantics) {
  return std::atomic_ref<T>(m).exchange(v, kl_rmw_order(semantics));
}

// Bit queries on uint by the processor's own instructions (glm's portable forms shift and
// mask their way there); same results, -1 for no bit set.
inline int findMSB(uint32_t v) { return v == 0u ? -1 : 31 - std::countl_zero(v); }
inline int findLSB(uint32_t v) { return v == 0u ? -1 : std::countr_zero(v); }
inline int bitCount(uint32_t v) { return std::popcount(v); }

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
