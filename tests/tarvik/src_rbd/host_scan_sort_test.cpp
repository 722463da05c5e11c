#include "utils/host_scan_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvik {
namespace {

TEST(HostScan, ExclusiveSumsPerBatchLeaveTheRemainderAlone) {
  std::vector<uint32_t> ones(257, 1);
  host_exclusive_scan(ones, 1);
  for (uint32_t i = 0; i < 257; ++i) ASSERT_EQ(ones[i], i);

  std::vector<uint32_t> v = {3, 1, 2, 5, 5, 5, 9};
  host_exclusive_scan(v, 2);  // two batches of 3, element 6 untouched
  EXPECT_EQ(v, (std::vector<uint32_t>{0, 3, 4, 0, 5, 10, 9}));

  std::vector<uint32_t> one = {7};
  host_exclusive_scan(one, 0);  // 0 batches count as 1
  EXPECT_EQ(one[0], 0u);

  std::vector<uint32_t> wrap = {0xFFFFFFFFu, 2, 0};
  host_exclusive_scan(wrap, 1);
  EXPECT_EQ(wrap[2], 1u);  // sums wrap modulo 2^32
}

TEST(HostSort, StableWithinBatchesAndPadsPastTheCount) {
  {
    const std::vector<uint32_t> keys = {5, 3, 5, 1}, values = {0, 1, 2, 3}, counts = {4};
    std::vector<uint32_t> ko(4), vo(4);
    HostSortScratch scratch;
    host_sort_batches(keys, values, counts, 1, ko, vo, scratch);
    EXPECT_EQ(ko, (std::vector<uint32_t>{1, 3, 5, 5}));
    EXPECT_EQ(vo, (std::vector<uint32_t>{3, 1, 0, 2}));  // equal keys keep input order
  }
  {
    const std::vector<uint32_t> keys = {9, 4, 6, 6, 7, 7, 2, 8};
    const std::vector<uint32_t> values = {0, 1, 2, 3, 4, 5, 6, 7}, counts = {2, 3};
    std::vector<uint32_t> ko(8, 42), vo(8, 42);
    HostSortScratch scratch;
    host_sort_batches(keys, values, counts, 2, ko, vo, scratch);
    EXPECT_EQ(ko, (std::vector<uint32_t>{4, 9, 0xFFFFFFFFu, 0xFFFFFFFFu, 2, 7, 7, 0xFFFFFFFFu}));
    EXPECT_EQ(vo, (std::vector<uint32_t>{1, 0, 0, 0, 6, 4, 5, 0}));
  }
}

// The order of a stable sort of the first counts[b] keys of every batch.
std::vector<uint32_t> stable_order(const std::vector<uint32_t>& keys, uint32_t base, uint32_t count) {
  std::vector<uint32_t> idx(count);
  for (uint32_t j = 0; j < count; ++j) idx[j] = j;
  std::stable_sort(idx.begin(), idx.end(),
                   [&](uint32_t x, uint32_t y) { return keys[base + x] < keys[base + y]; });
  return idx;
}

TEST(HostSort, MatchesAStableComparisonSortOnRandomKeys) {
  HostSortScratch scratch;
  uint32_t seed = 7;
  auto next = [&]() { return seed = seed * 1664525u + 1013904223u; };
  for (uint32_t n : {1u, 2u, 1000u, 70000u}) {
    std::vector<uint32_t> keys(2 * n), values(2 * n);
    for (uint32_t i = 0; i < 2 * n; ++i) {
      // Few distinct high bytes and many equal keys exercise stability and skipped passes.
      keys[i] = (next() % 5) << 24 | (next() % 3000);
      values[i] = i;
    }
    const std::vector<uint32_t> counts = {n, n - n / 3};
    std::vector<uint32_t> ko(2 * n), vo(2 * n);
    host_sort_batches(keys, values, counts, 2, ko, vo, scratch);
    for (uint32_t b = 0; b < 2; ++b) {
      const std::vector<uint32_t> idx = stable_order(keys, b * n, counts[b]);
      for (uint32_t j = 0; j < counts[b]; ++j) {
        ASSERT_EQ(ko[b * n + j], keys[b * n + idx[j]]);
        ASSERT_EQ(vo[b * n + j], values[b * n + idx[j]]);
      }
      for (uint32_t j = counts[b]; j < n; ++j) ASSERT_EQ(ko[b * n + j], 0xFFFFFFFFu);
    }
  }
}

// One sorter called again and again, as the broad phase calls it every step: the keys
// move a little (the last order nearly holds), some jump far ahead or back, many become
// equal, all are shuffled, and the count shrinks and grows. Every call must equal a fresh
// stable sort, padding included, whatever the sorter kept from the calls before.
TEST(HostSort, RepeatedSortsOfMovingKeysEqualAFreshSort) {
  const uint32_t n = 3000;
  uint32_t seed = 11;
  auto next = [&]() { return seed = seed * 1664525u + 1013904223u; };
  std::vector<uint32_t> keys(2 * n), values(2 * n);
  for (uint32_t i = 0; i < 2 * n; ++i) {
    keys[i] = next() >> 4;
    values[i] = 5 * i + 1;
  }
  std::vector<uint32_t> ko(2 * n), vo(2 * n);
  HostSortScratch scratch;
  struct Round {
    const char* what;
    uint32_t count0, count1;
  };
  const Round rounds[] = {{"first", n, n - 100},   {"small moves", n, n - 100},
                          {"far jumps", n, n - 100}, {"equal keys", n, n - 100},
                          {"shuffle", n, n - 100},   {"fewer", n - 700, n - 900},
                          {"small moves", n - 700, n - 900}, {"more", n, n}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    const std::string what = r.what;
    for (uint32_t i = 0; i < 2 * n; ++i) {
      if (what == "small moves") keys[i] += next() % 64 - 32;
      if (what == "far jumps" && next() % 50 == 0) keys[i] = next() >> 4;
      if (what == "equal keys" && next() % 3 == 0) keys[i] = 12345;
      if (what == "shuffle") keys[i] = next() >> 4;
    }
    const std::vector<uint32_t> counts = {r.count0, r.count1};
    host_sort_batches(keys, values, counts, 2, ko, vo, scratch);
    for (uint32_t b = 0; b < 2; ++b) {
      const std::vector<uint32_t> idx = stable_order(keys, b * n, counts[b]);
      for (uint32_t j = 0; j < counts[b]; ++j) {
        ASSERT_EQ(ko[b * n + j], keys[b * n + idx[j]]) << b << "/" << j;
        ASSERT_EQ(vo[b * n + j], values[b * n + idx[j]]) << b << "/" << j;
      }
      for (uint32_t j = counts[b]; j < n; ++j) {
        ASSERT_EQ(ko[b * n + j], 0xFFFFFFFFu) << b << "/" << j;
        ASSERT_EQ(vo[b * n + j], 0u) << b << "/" << j;
      }
    }
  }
}

// The sort as a pool runs it: in shares where the plan allows (the shares and parts here
// run last to first, as any thread order may), on its own otherwise. Whether it went in
// shares.
bool sort_in_shares(const std::vector<uint32_t>& keys, const std::vector<uint32_t>& values,
                    const std::vector<uint32_t>& counts, std::vector<uint32_t>& ko,
                    std::vector<uint32_t>& vo, HostSortScratch& scratch, uint32_t most_shares,
                    HostSortShares& job) {
  const uint32_t shares =
      host_sort_shares_plan(keys, values, counts, 1, ko, vo, scratch, most_shares, job);
  if (shares == 0) {
    host_sort_batches(keys, values, counts, 1, ko, vo, scratch);
    return false;
  }
  for (uint32_t s = shares; s-- > 0;) host_sort_share(job, s);
  const uint32_t parts = host_sort_merge_plan(job);
  for (uint32_t t = parts; t-- > 0;) host_sort_merge_part(job, t);
  return true;
}

// Steps of a sorter whose keys move as the broad phase's do, sorted in 2, 3 and 8 shares
// (the 2 shares of 9,000 keys merged in four parts, of 6,500 in two; the others in one part
// a share): every call, in shares or not, must equal a fresh stable sort with its padding,
// and leave the sorter what the next call needs. A share of which a tenth jumped merges them in from
// their own sort (of hundreds of pairs in the larger shares); one of which a quarter or all
// jumped sorts itself whole. Jumps onto a few keys give many pairs one key (to be ordered
// by index, not as they last lay) and leave the keys' upper bytes alike, which changes how
// many passes the sorts of many pairs take. A changed count sorts on one thread and lets
// the next call go in shares again.
TEST(HostSort, SortsInSharesEqualAFreshSort) {
  const uint32_t n = 9000;
  for (const uint32_t most_shares : {2u, 3u, 8u}) {
    SCOPED_TRACE(most_shares);
    uint32_t seed = 3;
    auto next = [&]() { return seed = seed * 1664525u + 1013904223u; };
    std::vector<uint32_t> keys(n), values(n);
    for (uint32_t i = 0; i < n; ++i) {
      keys[i] = next() >> 4;
      values[i] = 3 * i + 2;
    }
    std::vector<uint32_t> ko(n), vo(n);
    HostSortScratch scratch;
    HostSortShares job;
    struct Round {
      const char* what;
      uint32_t count;
      bool in_shares;
    };
    const Round rounds[] = {{"first", n, false},        {"small moves", n, true},
                            {"far jumps", n, true},     {"quarter jumps", n, true},
                            {"equal keys", n, true},
                            {"tenth jumps", n, true},   {"tenth jumps onto few keys", n, true},
                            {"shuffle", n, true},       {"shuffle onto few keys", n, true},
                            {"fewer", n - 2500, false},
                            {"small moves", n - 2500, true}, {"too few", 1500, false},
                            {"more", n, false},         {"small moves", n, true}};
    for (const Round& r : rounds) {
      SCOPED_TRACE(r.what);
      const std::string what = r.what;
      for (uint32_t i = 0; i < n; ++i) {
        if (what == "small moves") keys[i] += next() % 64 - 32;
        if (what == "far jumps" && next() % 40 == 0) keys[i] = next() >> 4;
        if (what == "quarter jumps" && next() % 4 == 0) keys[i] = next() >> 4;
        if (what == "tenth jumps" && next() % 10 == 0) keys[i] = next() >> 4;
        if (what == "tenth jumps onto few keys" && next() % 10 == 0) keys[i] = (next() >> 8) % 16;
        if (what == "equal keys" && next() % 3 == 0) keys[i] = 12345;
        if (what == "shuffle") keys[i] = next() >> 4;
        if (what == "shuffle onto few keys") keys[i] = (next() >> 8) % 16;
      }
      const std::vector<uint32_t> counts = {r.count};
      EXPECT_EQ(sort_in_shares(keys, values, counts, ko, vo, scratch, most_shares, job),
                r.in_shares);
      const std::vector<uint32_t> idx = stable_order(keys, 0, r.count);
      for (uint32_t j = 0; j < r.count; ++j) {
        ASSERT_EQ(ko[j], keys[idx[j]]) << j;
        ASSERT_EQ(vo[j], values[idx[j]]) << j;
      }
      for (uint32_t j = r.count; j < n; ++j) {
        ASSERT_EQ(ko[j], 0xFFFFFFFFu) << j;
        ASSERT_EQ(vo[j], 0u) << j;
      }
    }
  }
}

}  // namespace
}  // namespace tarvik
