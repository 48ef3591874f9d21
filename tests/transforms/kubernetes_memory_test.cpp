// Reading a pod answer takes memory bounded by the answer's size, whatever
// its shape: the reader keeps only the values it uses, so deep lists, many
// container statuses or keys it does not use cost it next to nothing.
//
// This binary replaces the global operator new to count the bytes live on
// the test's own thread while an answer is read.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "transforms/kubernetes/metadata.h"

namespace {

thread_local bool tWatch = false;
thread_local int64_t tLive = 0;
thread_local int64_t tPeak = 0;

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (tWatch) {
    tLive += static_cast<int64_t>(malloc_usable_size(p));
    tPeak = std::max(tPeak, tLive);
  }
  return p;
}

void Release(void* p) {
  if (tWatch && p) tLive -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace pivra::kubernetes {
namespace {

// `unit` repeated up to about `size` bytes, between `head` and `tail`.
std::string Answer(const std::string& head, const std::string& unit, const std::string& tail, size_t size) {
  std::string s = head;
  while (s.size() + unit.size() + tail.size() < size) s += unit;
  return s + tail;
}

// At most about twice the answer; one long text costs more, as the parser
// keeps two copies of the token it reads (the text and its raw bytes), each
// grown by doubling.
TEST(PodAnswerMemory, ReadingTakesAFewTimesTheAnswerAtMostWhateverItsShape) {
  constexpr size_t kSize = 4 << 20;
  const std::string deep = std::string(kMaxPodDepth - 2, '[') + std::string(kMaxPodDepth - 2, ']') + ",";
  std::string labels;
  for (size_t i = 0; i < kMaxPodLabels; ++i) {
    labels += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": \"" + std::string(1000, 'v') + "\"";
  }
  struct Case {
    const char* name;
    std::string body;
    int times = 2;  // the bound, in answers
  };
  const Case cases[] = {
      {"lists as deep as allowed, over and over", Answer(R"({"metadata": {"name": "p"}, "x": [)", deep, "[]]}", kSize)},
      {"many container statuses", Answer(R"({"metadata": {"name": "p"}, "status": {"containerStatuses": [)",
                                         R"({"name": "c", "image": "i", "imageID": "h", "containerID": "docker://1"},)",
                                         R"({"name": "web"}]}})", kSize)},
      {"many keys not used", Answer(R"({"metadata": {"name": "p"}, "spec": {)", R"("k": {"a": [1, 2]},)", R"("z": 0}})",
                                    kSize)},
      {"one long text not used", R"({"metadata": {"name": "p"}, "x": ")" + std::string(kSize, 'a') + "\"}", 5},
      {"labels at their cap, long", R"({"metadata": {"name": "p", "labels": {)" + labels + "}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tLive = tPeak = 0;
    tWatch = true;
    auto md = parsePodMetadataResponse(c.body, "web", "2");
    tWatch = false;
    ASSERT_TRUE(md.has_value()) << md.error().Message();
    EXPECT_EQ(md->PodName, "p");
    EXPECT_LE(tPeak, static_cast<int64_t>(c.times * c.body.size() + (1 << 20)))
        << "peak " << tPeak << " bytes for an answer of " << c.body.size();
  }
}

}  // namespace
}  // namespace pivra::kubernetes
