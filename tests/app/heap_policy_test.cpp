#include "app/heap_policy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sorvane {
namespace {

// Keeps the compiler from pairing an allocation with its release and dropping both.
void* volatile g_kept = nullptr;

void* take(std::size_t bytes) {
  void* p = ::operator new(bytes);
  static_cast<char*>(p)[0] = 1;
  g_kept = p;
  return g_kept;
}

// Once a large mapped block is freed, the library would take the next large blocks below its
// size from the heap, where they stay resident after they are freed; under the policy each is
// a mapping of its own.
TEST(HeapPolicy, LargeBlocksStayMappingsAfterALargerOneWasFreed) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's own allocator stands in for the C library's heap";
#elif defined(__GLIBC__)
  set_heap_policy();
  ::operator delete(take(std::size_t{24} << 20));
  const std::size_t mapped = mallinfo2().hblks;
  void* block = take(2 * HEAP_MAP_FROM);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1);
  ::operator delete(block);
  EXPECT_EQ(mallinfo2().hblks, mapped);
  // Blocks below the bound come from the heap as before.
  void* small = take(HEAP_MAP_FROM / 4);
  EXPECT_EQ(mallinfo2().hblks, mapped);
  ::operator delete(small);
#else
  GTEST_SKIP() << "the policy applies to the GNU C library's heap";
#endif
}

}  // namespace
}  // namespace sorvane
