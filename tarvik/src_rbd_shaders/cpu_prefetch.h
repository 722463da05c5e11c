// A memory hint for the native (CPU) form of the kernels; the GPU form has no such thing
// and the hint compiles to nothing there.
//
// On the CPU back end a workgroup's invocations run one after another on one thread, so an
// invocation can ask for the record that a later invocation of its workgroup will read.
// Kernels that reach records through an index list (a colour's constraints, a body's
// constraint list) otherwise wait on memory at every visit, since consecutive entries lie
// far apart. Results do not depend on the hint.
#ifndef TARVIK_CPU_PREFETCH_H
#define TARVIK_CPU_PREFETCH_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
// Every 64-byte line of bytes [p, p + bytes): a record need not start on a line. The hints
// go to fixed offsets, p + 64k and the last byte, each line holding one of them (a line
// asked for twice costs next to nothing): a loop over the lines themselves would run once
// more or less with each record's place in its line, a branch no predictor learns, and at
// the sweeps' rate of records that cost more than the hints save. `bytes` is a constant
// at every use, so the loop below unrolls.
inline void tarvik_prefetch_bytes(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(c + k);
  if (bytes > 0) __builtin_prefetch(c + bytes - 1);
}
#if defined(__x86_64__)
// Whether the processor has the prefetch to write (every AMD64 processor does, Intel's since
// 2014); looked up once, as the program loads.
inline const bool tarvik_prefetch_to_write_exists =
    (__builtin_cpu_init(), __builtin_cpu_supports("prfchw") != 0);
#endif
// The line that holds p, asked for to be written: for lines a kernel writes that another
// core wrote last. A plain hint brings such a line in shared, and the first store to it
// then waits again, for the other copies to go. The compiler emits the instruction only
// for targets it is told have it, so it is spelled out; a processor without it gets the
// plain hint.
[[gnu::always_inline]] inline void tarvik_prefetch_line_to_write(const void* p) {
#if defined(__x86_64__)
  if (tarvik_prefetch_to_write_exists) {
    __asm__("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    return;
  }
#endif
  __builtin_prefetch(p, 1);
}
// tarvik_prefetch_bytes, each line asked for to be written. The processor is asked once per
// record, not once per line: with the question inside the loop the compiler kept the loop
// (a compare and two branches a line) instead of unrolling it into the hints alone.
[[gnu::always_inline]] inline void tarvik_prefetch_bytes_to_write(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
#if defined(__x86_64__)
  if (tarvik_prefetch_to_write_exists) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < bytes; k += 64) __asm__("prefetchw %0" : : "m"(c[k]));
    if (bytes > 0) __asm__("prefetchw %0" : : "m"(c[bytes - 1]));
    return;
  }
#endif
#pragma GCC unroll 8
  for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(c + k, 1);
  if (bytes > 0) __builtin_prefetch(c + bytes - 1, 1);
}
// Asks for element `index` of a kernel buffer; an index past the end asks for nothing.
#define PREFETCH_ELEMENT(buffer, index)                                                   \
  do {                                                                                    \
    if (static_cast<int>(index) < (buffer).length())                                      \
      tarvik_prefetch_bytes(&(buffer)[index], sizeof((buffer)[index]));                   \
  } while (false)
// Asks for element list[pos] of `buffer`; a position past the list's end asks for nothing.
#define PREFETCH_LISTED(buffer, list, pos)                                                \
  do {                                                                                    \
    if (static_cast<int>(pos) < (list).length()) PREFETCH_ELEMENT(buffer, (list)[pos]);   \
  } while (false)
// Asks for bytes [first, last) of element list[pos] only: the lines of a record that a
// kernel reads when the rest is seldom used (a contact's second point).
#define PREFETCH_LISTED_BYTES(buffer, list, pos, first, last)                               \
  do {                                                                                      \
    if (static_cast<int>(pos) < (list).length()) {                                          \
      const auto kl_index_ = (list)[pos];                                                   \
      if (static_cast<int>(kl_index_) < (buffer).length())                                  \
        tarvik_prefetch_bytes(reinterpret_cast<const char*>(&(buffer)[kl_index_]) + (first), \
                              (last) - (first));                                            \
    }                                                                                       \
  } while (false)
#else
#define PREFETCH_ELEMENT(buffer, index)
#define PREFETCH_LISTED(buffer, list, pos)
#define PREFETCH_LISTED_BYTES(buffer, list, pos, first, last)
#endif

#endif
