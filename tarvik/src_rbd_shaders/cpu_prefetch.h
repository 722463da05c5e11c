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
// Every 64-byte line the record touches: a record need not start on a line.
inline void tarvik_prefetch_bytes(const void* p, std::size_t bytes) {
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63};
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  for (std::uintptr_t a = first; a < end; a += 64) __builtin_prefetch(reinterpret_cast<const void*>(a));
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
