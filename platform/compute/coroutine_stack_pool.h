// Stacks for invocation coroutines: at least 65,536 usable bytes each, above a PROT_NONE guard page
// (an overflow faults instead of corrupting a neighbour), kept in a pool per worker thread.
// Above each stack's top lies a small header, zero when the stack is made, that the pool
// never touches: the runner keeps the coroutine that lives on the stack there.
// A workgroup takes its stacks and gives them back when it is done; stacks are made only
// when the pool holds too few and are freed when the thread ends, so after the first
// workgroup on a thread a barrier kernel maps no memory. No lock: only the owning thread
// touches its pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvane::kl {

struct CoroutineStack {
  char* base = nullptr;  // start of the mapping (the guard page)
  char* top = nullptr;   // highest usable address; stacks grow down from here
  char* header = nullptr;  // kCoroutineStackHeaderBytes from `top` on, for the stack's user
};

inline constexpr std::size_t kCoroutineStackBytes = 64 * 1024;
inline constexpr std::size_t kCoroutineStackHeaderBytes = 256;

// Appends `n` stacks of the calling thread's pool to `out`, making new ones when the pool
// holds fewer. Stops the program with "failed to allocate coroutine stack" when mapping fails.
void take_stacks(std::size_t n, std::vector<CoroutineStack>& out);
void give_back_stacks(const std::vector<CoroutineStack>& stacks);

// How many stacks the calling thread has made so far (pool reuse is observable in tests).
uint64_t stacks_created_on_this_thread();
std::size_t free_stacks_on_this_thread();

}  // namespace sorvane::kl
