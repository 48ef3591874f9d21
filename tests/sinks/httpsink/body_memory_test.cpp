// How a worker's body buffers take their memory: each large buffer in one
// allocation at about the size it will hold, not grown step by step through
// every size half as large (steps that stay in the worker's heap), and not
// allocated anew for every group when the groups vary a little in size; and
// a compressed body is compressed as it is written, so the plain body is
// never held whole.
//
// This binary replaces the global operator new to see the allocations of the
// test's own thread, on which Receive encodes the body.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "sinks/httpsink/sink_harness.h"
#include "support/fake_ingest.h"

namespace {

// Only allocations this large are seen: the body buffers', not the small
// working buffers around them.
constexpr size_t kLarge = 256 << 10;

// The large allocations made on the test's thread while it is watched.
struct Watch {
  std::vector<size_t> sizes;                   // of each, in order
  std::vector<std::pair<void*, size_t>> live;  // not freed yet
  size_t liveBytes = 0;
  size_t peakBytes = 0;  // of liveBytes
};
thread_local Watch* tWatch = nullptr;

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (tWatch && n >= kLarge) {
    Watch* w = std::exchange(tWatch, nullptr);  // the vectors' own growth is not the code's
    w->sizes.push_back(n);
    w->live.emplace_back(p, n);
    w->liveBytes += n;
    w->peakBytes = std::max(w->peakBytes, w->liveBytes);
    tWatch = w;
  }
  return p;
}

void Release(void* p) {
  if (Watch* w = tWatch; w && p) {
    auto it = std::find_if(w->live.begin(), w->live.end(), [p](const auto& a) { return a.first == p; });
    if (it != w->live.end()) {
      w->liveBytes -= it->second;
      w->live.erase(it);
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace pivra::httpsink {
namespace {

using testing::Events;
using testing::Group;
using testing::Harness;
using testing::HTTPRecord;
using testing::PivraRecord;

// The large allocations made on this thread while `f` runs.
template <class F>
Watch LargeAllocations(F&& f) {
  Watch w;
  w.sizes.reserve(64);
  w.live.reserve(64);
  tWatch = &w;
  f();
  tWatch = nullptr;
  return w;
}

TEST(SinkBodyMemory, ABodyIsAllocatedOnceAtItsSizeAndReusedByGroupsOfAboutItsSize) {
  auto fake = pivra::testing::FakeIngest::Start({.token = "tok"});
  ASSERT_TRUE(fake) << fake.error().Message();
  // About 3 MiB of events per group, each group a little larger or smaller
  // than the one before. Noise lines keep the compressed body large too.
  const std::string noise = testing::Noise(1000, 7, 26);
  const int sizes[] = {3000, 3000, 3300, 2850, 3150, 3000, 3250};

  for (std::string method : {"none", "gzip", "deflate"}) {
    SCOPED_TRACE(method);
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord((*fake)->URL(), method))));
    // The body's one buffer: the first group may take one allocation, and
    // the second one more once the first body's expansion (and ratio) is
    // known; groups of about that size then take none. A compressed body's
    // size is not known before the first one is done: that one grows its
    // buffer as the output comes, doubling it, so in a few steps.
    const size_t requests = (*fake)->Requests().size();
    for (size_t i = 0; i < std::size(sizes); i++) {
      SCOPED_TRACE(i);
      const auto group = Group(Events(sizes[i], noise));
      const auto seen = LargeAllocations([&] { ASSERT_FALSE(h.Receive(group)); }).sizes;
      if (i == 0 && method != "none") {
        for (size_t k = 1; k < seen.size(); k++) {
          EXPECT_GE(10 * seen[k], 19 * seen[k - 1]) << "not doubling: " << ::testing::PrintToString(seen);
        }
      } else {
        EXPECT_LE(seen.size(), i < 2 ? 1 : 0) << ::testing::PrintToString(seen);
      }
    }
    EXPECT_EQ((*fake)->Requests().size(), requests + std::size(sizes));
  }
}

// A body that compresses well takes memory for its compressed bytes only:
// at no moment, the first group included, do the worker's buffers hold the
// plain body whole.
TEST(SinkBodyMemory, APlainBodyIsNeverHeldWhole) {
  auto fake = pivra::testing::FakeIngest::Start({.token = "tok"});
  ASSERT_TRUE(fake) << fake.error().Message();
  std::string line;
  for (int i = 0; line.size() < 1000; i++) line += "GET /api/v1/items/" + std::to_string(i % 7) + " HTTP/1.1 200 ";
  constexpr int kEvents = 8000;  // about 8 MiB of plain body

  for (std::string method : {"gzip", "deflate"}) {
    for (int64_t level : {1, 0, 9}) {
      SCOPED_TRACE(method + " " + std::to_string(level));
      Harness h;
      auto rec = HTTPRecord((*fake)->URL(), method);
      rec.compressionLevel = level;
      ASSERT_FALSE(h.Build(PivraRecord(rec)));
      const size_t requests = (*fake)->Requests().size();
      for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const auto group = Group(Events(kEvents, line));
        const Watch w = LargeAllocations([&] { ASSERT_FALSE(h.Receive(group)); });
        EXPECT_LT(w.peakBytes, size_t{kEvents} * line.size() / 4) << ::testing::PrintToString(w.sizes);
      }
      ASSERT_EQ((*fake)->Requests().size(), requests + 3);
      EXPECT_EQ((*fake)->Requests().back().events.size(), size_t{kEvents});
    }
  }
}

}  // namespace
}  // namespace pivra::httpsink
