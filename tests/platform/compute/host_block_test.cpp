// Host blocks: zeroed memory, deep copies, moves, and large blocks that commit no resident
// memory until their pages are written.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "compute/device_array.h"
#include "compute/host_block.h"

namespace sorvane::compute {
namespace {

// Pages of [p, p + bytes) that are resident.
std::size_t resident_pages(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (bytes + page - 1) / page;
  std::vector<unsigned char> in(pages);
  if (mincore(const_cast<void*>(p), pages * page, in.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1u;
  return n;
}

TEST(HostBlock, SmallAndLargeBlocksReadZeroAndCopyDeeply) {
  for (std::size_t words : {std::size_t{3}, std::size_t{1} << 20}) {
    HostBlock a(words);
    ASSERT_EQ(a.size(), words);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
    EXPECT_EQ(a.data()[0], 0u);
    EXPECT_EQ(a.data()[words - 1], 0u);
    a.data()[words - 1] = 7u;
    HostBlock b(a);
    a.data()[words - 1] = 9u;
    EXPECT_EQ(b.data()[words - 1], 7u) << words;
    HostBlock c(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(c.data()[words - 1], 7u);
    c = a;
    EXPECT_EQ(c.data()[words - 1], 9u);
    c.clear();
    EXPECT_TRUE(c.empty());
  }
}

// A rigid-body state sizes its pair arrays for the most pairs a step could hold: that
// capacity must not cost resident memory (nor time to clear) before a step writes it.
TEST(HostBlock, ALargeZeroedArrayCommitsOnlyThePagesWritten) {
  const Backend cpu{};
  DeviceArray a = array_zeroed(cpu, 216, {100000, 1, 1, 1}, kUsageStorage);
  const std::size_t bytes = byte_size(a);
  EXPECT_EQ(resident_pages(host_bytes(a), bytes), 0u);
  std::vector<uint32_t> record(54, 1u);
  array_write(cpu, a, 50000, record.data(), 1);
  const std::size_t after = resident_pages(host_bytes(a), bytes);
  EXPECT_GE(after, 1u);
  // At most the pages around the record: two large (2 MiB) pages if the system gives them.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_LE(after, 2 * (std::size_t{2} << 20) / page);
  EXPECT_LT(after, bytes / page / 4);
}

// A large array whose few writes fall far apart (a record here and there) asks for small
// pages, and an array of single words (lists and counts) has them from the start: each
// write then commits the small page it touches, not a 2 MiB page around it.
TEST(HostBlock, ALargeArrayOnSmallPagesCommitsOnlyTheSmallPagesWritten) {
  struct Case {
    const char* what;
    uint32_t element_size, count;
    bool ask;
  };
  const Case cases[] = {{"records that ask for small pages", 64, 100000, true},
                        {"an array of words", 4, 2u << 20, false}};
  const Backend cpu{};
  for (const Case& c : cases) {
    DeviceArray a = array_zeroed(cpu, c.element_size, {c.count, 1, 1, 1}, kUsageStorage);
    if (c.ask) prefer_small_pages(a);
    const std::vector<uint32_t> record(c.element_size / 4, 1u);
    for (uint32_t at : {3u, c.count / 2 + 1, c.count - 1}) array_write(cpu, a, at, record.data(), 1);
    EXPECT_EQ(resident_pages(host_bytes(a), byte_size(a)), 3u) << c.what;
    EXPECT_EQ(array_read_as<uint32_t>(a)[(c.count / 2 + 2) * c.element_size / 4 - 1], 1u) << c.what;
  }
}

}  // namespace
}  // namespace sorvane::compute
