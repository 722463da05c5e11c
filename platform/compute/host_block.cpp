// Host blocks; see host_block.h.
#include "host_block.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace sorvane::compute {
namespace {
// From this size on a block is its own mapping: below it, the page rounding and the system
// call cost more than clearing the bytes.
constexpr std::size_t kMapFromBytes = std::size_t{64} << 10;
constexpr std::size_t kAlign = 64;
constexpr std::size_t kHugeFromBytes = std::size_t{4} << 20;
}  // namespace

HostBlock::HostBlock(std::size_t words) : count_(words) {
  if (words == 0) return;
  const std::size_t bytes = words * sizeof(uint32_t);
  if (bytes >= kMapFromBytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    words_ = static_cast<uint32_t*>(p);
    mapped_ = true;
    // Large arrays are read in scattered order (constraints through colour and body lists):
    // with 2 MiB pages those reads stop missing the address translation caches. Pages are
    // still committed only where written. Only a hint: without it the block works the same.
    if (bytes >= kHugeFromBytes) madvise(p, bytes, MADV_HUGEPAGE);
    return;
  }
  void* p = std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, bytes);
  words_ = static_cast<uint32_t*>(p);
}

HostBlock::HostBlock(const HostBlock& other) : HostBlock(other.count_) {
  if (count_ != 0) std::memcpy(words_, other.words_, count_ * sizeof(uint32_t));
}

HostBlock::HostBlock(HostBlock&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

HostBlock& HostBlock::operator=(const HostBlock& other) {
  if (this != &other) *this = HostBlock(other);
  return *this;
}

HostBlock& HostBlock::operator=(HostBlock&& other) noexcept {
  if (this != &other) {
    clear();
    words_ = std::exchange(other.words_, nullptr);
    count_ = std::exchange(other.count_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

HostBlock::~HostBlock() { clear(); }

void HostBlock::prefer_small_pages() {
  if (mapped_ && count_ * sizeof(uint32_t) >= kHugeFromBytes)
    madvise(words_, count_ * sizeof(uint32_t), MADV_NOHUGEPAGE);
}

void HostBlock::clear() {
  if (words_ != nullptr) {
    if (mapped_) {
      munmap(words_, count_ * sizeof(uint32_t));
    } else {
      std::free(words_);
    }
  }
  words_ = nullptr;
  count_ = 0;
  mapped_ = false;
}

}  // namespace sorvane::compute
