// Reuse and the bound of the tailers' read arrays.
#include "sources/files/filesource/chunk_cache.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace pivra::filesource {
namespace {

constexpr size_t kMiB = 1 << 20;

TEST(ChunkCache, FreedArraysAreReusedUpToTheBound) {
  if (!ChunkCache::kMapsLargeArrays) GTEST_SKIP() << "this build keeps every array on the heap";
  auto cache = std::make_shared<ChunkCache>(kMiB, 8 * kMiB);

  auto a = cache->Get(3 * kMiB);
  std::memset(a.get(), 'x', 3 * kMiB);  // the whole array is usable
  char* first = a.get();
  EXPECT_EQ(cache->InUse(), 3 * kMiB);
  a.reset();
  EXPECT_EQ(cache->Kept(), 3 * kMiB);
  EXPECT_EQ(cache->InUse(), 0u);

  // A smaller request takes the kept array; one needing less than half of
  // it does not, so a short chunk never pins a large array.
  auto b = cache->Get(2 * kMiB);
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(cache->Kept(), 0u);
  b.reset();
  auto c = cache->Get(kMiB);
  EXPECT_NE(c.get(), first);
  EXPECT_EQ(cache->Kept(), 3 * kMiB);
  c.reset();
  EXPECT_EQ(cache->Kept(), 4 * kMiB);

  // Freed beyond the bound: given back, not kept.
  std::vector<std::shared_ptr<char[]>> held;
  for (int i = 0; i < 4; i++) held.push_back(cache->Get(4 * kMiB));
  held.clear();
  EXPECT_LE(cache->Kept(), 8 * kMiB);
  EXPECT_EQ(cache->InUse(), 0u);
}

TEST(ChunkCache, SmallArraysComeFromTheHeap) {
  auto cache = std::make_shared<ChunkCache>(kMiB, 8 * kMiB);
  auto a = cache->Get(4096);
  std::memset(a.get(), 'x', 4096);
  a.reset();
  EXPECT_EQ(cache->Kept(), 0u);
  EXPECT_EQ(cache->InUse(), 0u);
}

TEST(ChunkCache, AnArrayKeepsItsCacheAlive) {
  if (!ChunkCache::kMapsLargeArrays) GTEST_SKIP() << "this build keeps every array on the heap";
  auto cache = std::make_shared<ChunkCache>(kMiB, 8 * kMiB);
  std::weak_ptr<ChunkCache> weak = cache;
  auto a = cache->Get(2 * kMiB);
  cache.reset();
  a[0] = 'x';
  EXPECT_FALSE(weak.expired()) << "a mapped array returns to its cache when freed";
  a.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace pivra::filesource
