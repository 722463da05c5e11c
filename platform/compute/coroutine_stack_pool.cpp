// Per-thread pool of guard-paged coroutine stacks (see the header for the policy).
#include "coroutine_stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include "base/stop.h"

namespace sorvane::kl {
namespace {
std::size_t page_bytes() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}
// Guard page, the stack, and one more page holding the header with the top of the stack
// right below it: a suspended coroutine keeps its context at the top, so a switch touches
// one page per coroutine, not two. Where in that page they sit changes from stack to stack
// (16 places): at one offset in every page, the runner's pass over a workgroup's coroutines
// would crowd a few cache sets.
std::size_t mapping_bytes() { return page_bytes() + kCoroutineStackBytes + page_bytes(); }
constexpr std::size_t kPlaces = 16;

// Whatever the runner parked in a header is dropped with the mapping: it is a coroutine
// waiting for its next invocation, whose frames hold nothing that needs releasing.
struct Pool {
  std::vector<CoroutineStack> free;
  uint64_t created = 0;
  ~Pool() {
    for (const CoroutineStack& s : free) munmap(s.base, mapping_bytes());
  }
};

Pool& pool() {
  static thread_local Pool p;
  return p;
}

CoroutineStack make_stack(uint64_t serial) {
  const std::size_t guard = page_bytes();
  void* m = mmap(nullptr, mapping_bytes(), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) stop("failed to allocate coroutine stack");
  char* base = static_cast<char*>(m);
  if (mprotect(base, guard, PROT_NONE) != 0) stop("failed to allocate coroutine stack");
  static_assert(kPlaces * kCoroutineStackHeaderBytes <= 4096, "the places fit in a page");
  char* top = base + mapping_bytes() - kCoroutineStackHeaderBytes * (1 + serial % kPlaces);
  return {base, top, top};
}
}  // namespace

void take_stacks(std::size_t n, std::vector<CoroutineStack>& out) {
  Pool& p = pool();
  while (p.free.size() < n) {
    p.free.push_back(make_stack(p.created));
    ++p.created;
  }
  out.insert(out.end(), p.free.end() - static_cast<std::ptrdiff_t>(n), p.free.end());
  p.free.resize(p.free.size() - n);
}

void give_back_stacks(const std::vector<CoroutineStack>& stacks) {
  Pool& p = pool();
  p.free.insert(p.free.end(), stacks.begin(), stacks.end());
}

uint64_t stacks_created_on_this_thread() { return pool().created; }
std::size_t free_stacks_on_this_thread() { return pool().free.size(); }

}  // namespace sorvane::kl
