// The heap's bound for mapped blocks; see heap_policy.h.
#include "app/heap_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sorvane {

void set_heap_policy() {
#if defined(__GLIBC__)
  // Setting the bound also stops the library from moving it.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_MAP_FROM));
#endif
}

}  // namespace sorvane
