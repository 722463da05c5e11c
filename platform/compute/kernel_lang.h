// The kernel dialect: one module file (*.kern) that is both valid GLSL 4.60 and valid C++20.
//
// GLSL side: the build compiles a module once per entry with -DENTRY=<kernel> and the entry's
// local size as KL_LSX/Y/Z; END_MODULE emits main(), which calls ENTRY, and glslang renames
// main to "<module>::<kernel>". C++ side: every kernel of the module is compiled natively and
// registered (name, local size, runner, bindings, shared arrays) for the CPU back end.
// Only declarations use macros: BEGIN_MODULE, KERNEL/BARRIER_KERNEL/WORKGROUP_KERNEL,
// BUFFER/READONLY_BUFFER/RECORD_BUFFER/READONLY_RECORD_BUFFER/UNIFORM, SHARED, INOUT/OUT,
// ARRAY, PRECISE, END_MODULE, and the loop STRIDED_ITEMS; bodies are plain GLSL.
//
// WORKGROUP_KERNEL(name, x, y, z) is a KERNEL whose native form does its whole workgroup's
// work in invocation 0 and returns at once in every other invocation (its first statement
// is `if (gl_LocalInvocationID.x != 0u) return;` under `#ifdef __cplusplus`, with only reads
// of uniforms before it): the CPU runner then calls it once per workgroup, as invocation 0,
// and spends nothing on the invocations that would only return. On the GPU it is a KERNEL.
//
// STRIDED_ITEMS(i, count) { ... } is the grid-stride loop of a WORKGROUP_KERNEL with one row
// of lanes (local size y and z 1): on the GPU
// each invocation takes items i = its global id, + every invocation of the launch, ... < count.
// In the native form invocation 0 runs every invocation's loop of its workgroup itself, in
// the order the plain runner would call them (invocation by invocation, each one's items
// in stride order): the same loads and stores in the same order, whatever the items read of
// one another, without the runner's set-up of each invocation, which costs as much as an
// item that is a few loads or a test that skips it. It must be the kernel's loop at top
// level, after reads of uniforms only: its body sees only the item's index (not the
// invocation's ids) and must not return; continue and break act on one invocation's loop,
// as they did. `count` is read at every test, as in the loop it replaces: pass a local.
//
// Bindings, each at (set, binding):
// - BUFFER(s, b, T, name) / READONLY_BUFFER: a runtime-sized array of T, read as name[i]
//   (bounds-checked on the CPU), name.length() elements;
// - RECORD_BUFFER(s, b, T, name) / READONLY_RECORD_BUFFER: a storage buffer holding ONE T,
//   read and written as name.member (indirect-dispatch arguments, a single counter record).
//   The bound buffer must hold at least one T; only its first record is seen. On the CPU
//   the record is copied in at launch and, when writable, back after the last workgroup, so
//   the same memory must not also be bound at another slot of the same launch;
// - UNIFORM(s, b, T, name): one T, read-only, as name.member.
// Entries of one module may declare different variables at one slot: a launch binds its
// buffers only to the variables its own entry uses (the build finds them in its SPIR-V).
//
// Where the two languages part ways, and what to write instead:
// - float literals carry f (1.5f): 1.5 is a double in C++ (kernel TUs fail on the promotion);
// - swizzles of more than one component (.xy) do not exist in glm: write vec2(v.x, v.y);
// - GLSL reserved words (flat, smooth, sample, input, output, filter, common, active, buffer,
//   shared, patch, ...) cannot name anything; not() clashes with C++: use not_();
// - array parameters decay in C++ but copy in GLSL: declare them ARRAY(T, n);
// - module-scope variables other than BUFFER/UNIFORM/SHARED are per invocation in GLSL and
//   shared by all threads in C++: only constants; and a constant computed from a built-in
//   (gl_WorkGroupSize) is 0 in C++, since built-ins are per-invocation state there;
// - a*b+c may become an FMA on the GPU: PRECISE on results whose bits must match the CPU;
// - transcendental functions, integer division by 0 and shifts >= 32 are not bit-equal
//   between the back ends.
#ifndef SORVANE_KERNEL_LANG_H
#define SORVANE_KERNEL_LANG_H

#ifndef __cplusplus  // ------------------------------------------------------------ GLSL
#extension GL_EXT_scalar_block_layout : require
#extension GL_KHR_memory_scope_semantics : require
#pragma use_vulkan_memory_model
#include "kl_types.h"

#define KL_CAT_(a, b) a##b
#define KL_CAT(a, b) KL_CAT_(a, b)

// The size must be declared before any code: glslang reads gl_WorkGroupSize as 1 in code
// that comes before the layout line, which silently breaks grid-stride loops.
layout(local_size_x = KL_LSX, local_size_y = KL_LSY, local_size_z = KL_LSZ) in;

#define BEGIN_MODULE(ns)
// The array below has size 0, a compile error, when the build passed a local size other
// than the one ENTRY's KERNEL line declares.
#define END_MODULE                                                              \
  const uint kl_local_size_check[(KL_CAT(ENTRY, _kl_lsx) == KL_LSX &&           \
                                  KL_CAT(ENTRY, _kl_lsy) == KL_LSY &&           \
                                  KL_CAT(ENTRY, _kl_lsz) == KL_LSZ) ? 1 : 0] = {1u}; \
  void main() { ENTRY(); }

#define KERNEL(name, x, y, z) \
  const uint name##_kl_lsx = x; \
  const uint name##_kl_lsy = y; \
  const uint name##_kl_lsz = z; \
  void name()
#define BARRIER_KERNEL(name, x, y, z) KERNEL(name, x, y, z)
#define WORKGROUP_KERNEL(name, x, y, z) KERNEL(name, x, y, z)
#define STRIDED_ITEMS(i, count) \
  for (uint i = gl_GlobalInvocationID.x; i < (count); i += gl_NumWorkGroups.x * gl_WorkGroupSize.x)

#define BUFFER(set_, binding_, T, name) \
  layout(scalar, set = set_, binding = binding_) buffer name##_kl_block { T name[]; };
#define READONLY_BUFFER(set_, binding_, T, name) \
  layout(scalar, set = set_, binding = binding_) readonly buffer name##_kl_block { T name[]; };
#define RECORD_BUFFER(set_, binding_, T, name) \
  layout(scalar, set = set_, binding = binding_) buffer name##_kl_block { T name; };
#define READONLY_RECORD_BUFFER(set_, binding_, T, name) \
  layout(scalar, set = set_, binding = binding_) readonly buffer name##_kl_block { T name; };
#define UNIFORM(set_, binding_, T, name) \
  layout(scalar, set = set_, binding = binding_) uniform name##_kl_block { T name; };
#define SHARED(T, name, n) shared T name[n];

#define INOUT(T) inout T
#define OUT(T) out T
#define ARRAY(T, n) T[n]
#define PRECISE precise

#else  // ---------------------------------------------------------------------------- C++
#include "kl_types.h"
#include "kernel_builtins.h"
#include "kernel_memory.h"
#include "kernel_registry.h"
#include "cpu_kernel_runner.h"
#include "coroutine_kernel_runner.h"

// Everything of a module has internal linkage, which lets g++ inline each kernel into its
// workgroup loop and the helpers into the kernels.
#define BEGIN_MODULE(ns)                     \
  namespace ns {                             \
  namespace {                                \
  using namespace ::sorvane::kl::lang;       \
  ::sorvane::kl::KernelModule kl_module_{#ns};
#define END_MODULE \
  }                \
  }

#define KL_KERNEL_(name, x, y, z, barriers, runner)                                      \
  void name();                                                                           \
  ::sorvane::kl::KernelInfo name##_kl_info_{kl_module_, #name, {x, y, z}, barriers,       \
                                            &runner<&name>};                             \
  void name()
#define KERNEL(name, x, y, z) KL_KERNEL_(name, x, y, z, false, ::sorvane::kl::run_plain_workgroup)
#define BARRIER_KERNEL(name, x, y, z) \
  KL_KERNEL_(name, x, y, z, true, ::sorvane::kl::run_coroutine_workgroup)
#define WORKGROUP_KERNEL(name, x, y, z) \
  KL_KERNEL_(name, x, y, z, false, ::sorvane::kl::run_first_invocation)
#define STRIDED_ITEMS(i, count)                                                  \
  if (gl_LocalInvocationID.x != 0u) return;                                      \
  const uint kl_lanes_ = gl_WorkGroupSize.x;                                     \
  const uint kl_first_ = gl_WorkGroupID.x * kl_lanes_;                           \
  const uint kl_step_ = gl_NumWorkGroups.x * kl_lanes_;                          \
  for (uint kl_lane_ = 0u; kl_lane_ < kl_lanes_; ++kl_lane_)                     \
    for (uint i = kl_first_ + kl_lane_; i < (count); i += kl_step_)

#define BUFFER(set_, binding_, T, name) \
  ::sorvane::kl::RuntimeArray<T> name{kl_module_, #name, set_, binding_, ::sorvane::kl::BindingKind::storage};
#define READONLY_BUFFER(set_, binding_, T, name)                        \
  ::sorvane::kl::RuntimeArray<const T> name{kl_module_, #name, set_, binding_, \
                                            ::sorvane::kl::BindingKind::storage_read_only};
#define RECORD_BUFFER(set_, binding_, T, name)                                              \
  ::sorvane::kl::RecordBuffer<T> name##_kl_storage_{kl_module_, #name, set_, binding_,      \
                                                    ::sorvane::kl::BindingKind::storage};   \
  T& name = name##_kl_storage_.value;
#define READONLY_RECORD_BUFFER(set_, binding_, T, name)                                     \
  ::sorvane::kl::RecordBuffer<const T> name##_kl_storage_{                                 \
      kl_module_, #name, set_, binding_, ::sorvane::kl::BindingKind::storage_read_only};    \
  const T& name = name##_kl_storage_.value;
#define UNIFORM(set_, binding_, T, name)                                               \
  ::sorvane::kl::Uniform<T> name##_kl_storage_{kl_module_, #name, set_, binding_};     \
  const T& name = name##_kl_storage_.value;
// One copy per worker thread is one copy per workgroup in flight: a workgroup never leaves
// the thread that started it.
#define SHARED(T, name, n)                                                     \
  thread_local ::sorvane::kl::SharedArray<T, n, #name> name;                   \
  const ::sorvane::kl::SharedRegistration name##_kl_shared_{kl_module_, #name, \
                                                            [] { name.clear(); }};

#define INOUT(T) T&
#define OUT(T) T&
#define ARRAY(T, n) ::sorvane::kl::LocalArray<T, n>
#define PRECISE

// GLSL built-in variables, read from the invocation state of this thread or coroutine.
#define gl_GlobalInvocationID (::sorvane::kl::detail::tls_invocation.global_id)
#define gl_LocalInvocationID (::sorvane::kl::detail::tls_invocation.local_id)
#define gl_LocalInvocationIndex (::sorvane::kl::detail::tls_invocation.local_index)
#define gl_WorkGroupID (::sorvane::kl::detail::tls_invocation.workgroup_id)
#define gl_NumWorkGroups (::sorvane::kl::detail::tls_invocation.num_workgroups)
#define gl_WorkGroupSize (::sorvane::kl::detail::tls_invocation.workgroup_size)
#endif
#endif
