// Lists that runs on the pool fill side by side, kept in one shared store of fixed-size
// blocks instead of one array per run.
//
// With an array per run, each array's pages stay resident up to the longest list that run
// ever held, and the runs' lengths wander from step to step (a run of cells covers a dense
// part of the world in one step and an empty one in the next), so every array ends up
// resident up to the longest list of any run: several times the items in use. Here a run
// takes a fresh block from a shared cursor whenever its last one is full, so the store is
// touched only as far as the blocks in use over all runs, and the waste is at most one
// partly filled block per run (lists whose runs mostly stay short take smaller blocks).
//
// Data flow: begin_pass sizes the run table (and the store, by the growth rule below);
// each run, on one thread at a time, appends through a RunWriter; after the pass,
// end_pass says whether the store ran out, in which case it has grown and the pass must
// run again; then the lists are read run by run, item by item in the order appended.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorvane {

template <typename T, uint32_t Block = 256>
class RunBlocks {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr uint32_t BLOCK = Block;  // items per block
  static constexpr uint32_t NONE = 0xFFFFFFFFu;

  // The lists mean nothing outside a pass: a copy starts empty, a move takes the storage.
  RunBlocks() = default;
  RunBlocks(const RunBlocks&) {}
  RunBlocks& operator=(const RunBlocks& other) {
    if (this != &other) *this = RunBlocks();
    return *this;
  }
  RunBlocks(RunBlocks&& other) noexcept { take(other); }
  RunBlocks& operator=(RunBlocks&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  // Starts a pass of `runs` empty lists. The store keeps room for the blocks the last pass
  // used and as much again; it is replaced (an allocation) only when those blocks reach
  // three quarters of it, so a steady scene allocates nothing. A caller that knows the
  // pass needs no more than `at_most` blocks and asks for them gets a pass that cannot run
  // out (the store then grows to twice that when it is short of it).
  void begin_pass(std::size_t runs, std::size_t at_most = 0) {
    const std::size_t used = blocks_in_use();
    if (4 * std::max(used, runs) > 3 * blocks_ || wanted_ > blocks_ || at_most > blocks_) {
      replace_store(std::max({2 * used, 2 * runs + 16, wanted_, 2 * at_most}));
    }
    if (next_.size() < blocks_) next_.resize(blocks_);
    if (first_.size() < runs) {
      first_.resize(std::max(runs, 2 * first_.size()));
      last_.resize(first_.size());
      fill_.resize(first_.size());
    }
    for (std::size_t r = 0; r < runs; ++r) first_[r] = NONE;
    cursor_.store(0, std::memory_order_relaxed);
    short_by_.store(0, std::memory_order_relaxed);
  }

  // True when some run found the store full: the lists are incomplete, the store has grown
  // to hold what was asked for, and the pass must run again from begin_pass.
  bool end_pass() {
    const std::size_t short_by = short_by_.exchange(0, std::memory_order_relaxed);
    if (short_by == 0) return false;
    wanted_ = 2 * (blocks_ + short_by);
    return true;
  }

  // Blocks the last pass took (all of them when it ran out).
  std::size_t blocks_in_use() const {
    return std::min<std::size_t>(cursor_.load(std::memory_order_relaxed), blocks_);
  }

  // Calls f(item) for each item of run r in the order appended (`T&`: may change it).
  template <typename F>
  void for_each(std::size_t r, F&& f) {
    for (uint32_t b = first_[r]; b != NONE; b = next_[b]) {
      T* items = store_.get() + std::size_t{b} * BLOCK;
      const uint32_t n = b == last_[r] ? fill_[r] : BLOCK;
      for (uint32_t i = 0; i < n; ++i) f(items[i]);
    }
  }

  // Calls f(items, count) for each block of run r in order: the last block holds its fill,
  // the others are full but for what follows an end mark (see Writer::place_run).
  template <typename F>
  void for_each_block(std::size_t r, F&& f) {
    for (uint32_t b = first_[r]; b != NONE; b = next_[b]) {
      f(const_cast<const T*>(store_.get() + std::size_t{b} * BLOCK), b == last_[r] ? fill_[r] : BLOCK);
    }
  }

  // Appends to run `r`; one writer per run and pass, used by one thread. The list is
  // complete when the writer is gone.
  class Writer {
   public:
    Writer(RunBlocks& owner, std::size_t r) : o_(owner), r_(r) {}
    ~Writer() {
      if (block_ != NONE) o_.fill_[r_] = fill_;
      if (dropped_ != 0) o_.short_by_.fetch_add(dropped_ / BLOCK + 1, std::memory_order_relaxed);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void push(const T& item) {
      if (fill_ == BLOCK) {
        if (!next_block()) return;
      }
      at_[fill_++] = item;
    }

    // The next item's place, for a caller that stores the fields one by one: an item made
    // whole from fields just loaded may go through the stack and be copied in with a wide
    // load that waits on the narrow stores before it. Null once the store ran out.
    T* place() {
      if (fill_ == BLOCK) {
        if (!next_block()) return nullptr;
      }
      return at_ + fill_++;
    }

    // Room for n items side by side in one block (n at most BLOCK), for records of several
    // items read block by block: when the block at hand lacks the room, its next place, if
    // it has one, takes `end_mark`, which tells the reader the block ends there. Null once
    // the store ran out.
    T* place_run(uint32_t n, const T& end_mark) {
      if (fill_ + n > BLOCK) {
        if (fill_ < BLOCK) at_[fill_] = end_mark;
        if (!next_block()) {
          dropped_ += n - 1;
          return nullptr;
        }
      }
      T* run = at_ + fill_;
      fill_ += n;
      return run;
    }

   private:
    bool next_block() {
      if (dropped_ != 0) {
        ++dropped_;  // the store ran out: the rest of this pass is only counted
        return false;
      }
      const uint32_t b = o_.take_block();
      if (b == NONE) {
        dropped_ = 1;
        return false;
      }
      if (block_ == NONE) {
        o_.first_[r_] = b;
      } else {
        o_.next_[block_] = b;
      }
      o_.next_[b] = NONE;
      o_.last_[r_] = b;
      block_ = b;
      at_ = o_.store_.get() + std::size_t{b} * BLOCK;
      fill_ = 0;
      return true;
    }

    RunBlocks& o_;
    std::size_t r_;
    uint32_t block_ = NONE;
    uint32_t fill_ = BLOCK;
    T* at_ = nullptr;
    std::size_t dropped_ = 0;
  };

 private:
  void take(RunBlocks& other) {
    store_ = std::move(other.store_);
    blocks_ = std::exchange(other.blocks_, 0);
    wanted_ = std::exchange(other.wanted_, 0);
    next_ = std::move(other.next_);
    first_ = std::move(other.first_);
    last_ = std::move(other.last_);
    fill_ = std::move(other.fill_);
    cursor_.store(other.cursor_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    short_by_.store(0, std::memory_order_relaxed);
  }

  struct FreeStore {
    void operator()(T* p) const { ::operator delete(p); }
  };

  // Fresh storage, not written here: its pages cost nothing until a block is used.
  void replace_store(std::size_t blocks) {
    store_.reset();
    store_.reset(static_cast<T*>(::operator new(blocks * BLOCK * sizeof(T))));
    blocks_ = blocks;
    wanted_ = 0;
  }

  uint32_t take_block() {
    const std::size_t b = cursor_.fetch_add(1, std::memory_order_relaxed);
    return b < blocks_ ? static_cast<uint32_t>(b) : NONE;
  }

  std::unique_ptr<T, FreeStore> store_;
  std::size_t blocks_ = 0;
  std::size_t wanted_ = 0;
  std::vector<uint32_t> next_;   // per block: the run's next block
  std::vector<uint32_t> first_;  // per run: its first block (NONE: empty)
  std::vector<uint32_t> last_;   // per run: its last block
  std::vector<uint32_t> fill_;   // per run: items in its last block
  std::atomic<std::size_t> cursor_{0};
  std::atomic<std::size_t> short_by_{0};  // blocks the runs that ran out still wanted
};

}  // namespace sorvane
