// Zero-filled host memory for the CPU back end's arrays, committed only as it is touched.
//
// Large blocks come straight from the system as fresh anonymous pages: they read as zero,
// cost no resident memory until written and no time to clear, so an array sized for the
// most records a step could ever hold costs only what the step uses. Small blocks come from
// the heap, cleared. Copies are deep (a copy of a large block touches only what the
// original had committed... and what it reads, which is all of it: copies are rare).
//
// Data flow: array_zeroed allocates one per CPU array; kernels and host code reach the words
// through data().
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane::compute {

class HostBlock {
 public:
  HostBlock() = default;
  // `words` zeroed 32-bit words, aligned to at least 64 bytes.
  explicit HostBlock(std::size_t words);
  HostBlock(const HostBlock& other);
  HostBlock(HostBlock&& other) noexcept;
  HostBlock& operator=(const HostBlock& other);
  HostBlock& operator=(HostBlock&& other) noexcept;
  ~HostBlock();

  uint32_t* data() { return words_; }
  const uint32_t* data() const { return words_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Frees the memory; the block is then empty.
  void clear();
  // Gives up the large pages a large block is otherwise mapped with, before anything is
  // written: for a block whose writes are few and far apart, each of which would commit a
  // whole large page, or whose reads run in order and gain little from them.
  void prefer_small_pages();

 private:
  uint32_t* words_ = nullptr;
  std::size_t count_ = 0;
  bool mapped_ = false;
};

}  // namespace sorvane::compute
