// Batches of a stream connection: the events survive the read buffer they
// were cut from, whatever lies between them, and the limits cut or refuse
// as the pipeline needs.
#include "sources/syslog/framed_batch.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using pivra::domain::EventBatchPtr;
using pivra::domain::Extend;
using pivra::domain::FieldsPtr;
using pivra::domain::Now;
using pivra::domain::Size;
using pivra::domain::Time;
using pivra::domain::UpstreamLimits;
using pivra::syslog::FrameBatcher;
using ::testing::ElementsAreArray;

FieldsPtr Fields() { return Extend(nullptr).Add("@collect.remote", "127.0.0.1:514").Result(); }

std::vector<std::string> Lines(const EventBatchPtr& b) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < b->Count(); i++) out.emplace_back(b->Event(i).line);
  return out;
}

// Frames cut from `buf` at the given [offset, length) places; the buffer is
// overwritten once the batch is built, as the next read would.
TEST(FrameBatcher, EventsOutliveTheReadBuffer) {
  struct Case {
    const char* name;
    std::string buf;
    std::vector<std::pair<size_t, size_t>> frames;
  };
  const std::string big(200 << 10, 'g');
  std::string mixed = "<1>a\n\n\n<2>bb\n" + big + "\n<3>c\n";
  const std::vector<Case> cases = {
      {"adjacent trailers", "<1>one\n<2>two\n<3>three\n", {{0, 6}, {7, 6}, {14, 8}}},
      {"octet prefixes", "6 <1>one6 <2>two", {{2, 6}, {10, 6}}},
      // A gap longer than the event after it, and a skipped megabyte-sized
      // remainder, are not copied along.
      {"long gaps",
       "<1>a" + std::string(40, '\n') + "<2>b" + std::string(1 << 20, 's') + "<3>c",
       {{0, 4}, {44, 4}, {48 + (1 << 20), 4}}},
      {"one event of a pooled block's size", big + "\n", {{0, big.size()}}},
      {"small and large", mixed, {{0, 4}, {7, 5}, {13, big.size()}, {14 + big.size(), 4}}},
  };
  for (const Case& c : cases) {
    std::string buf = c.buf;
    const FieldsPtr fields = Fields();
    FrameBatcher b({}, fields, 4);
    std::vector<std::string> want;
    int64_t bytes = 0;
    for (auto [off, len] : c.frames) {
      ASSERT_EQ(b.Append(std::string_view(buf).substr(off, len)), FrameBatcher::Added::Whole) << c.name;
      want.push_back(buf.substr(off, len));
      bytes += static_cast<int64_t>(len) + Size(fields);
    }
    std::vector<int64_t> lengths;
    for (const auto& w : want) lengths.push_back(static_cast<int64_t>(w.size()));
    EXPECT_EQ(b.Lengths(), lengths) << c.name;
    const Time at = Now();
    EventBatchPtr batch = std::move(b).Result(at);
    std::fill(buf.begin(), buf.end(), 'X');
    EXPECT_THAT(Lines(batch), ElementsAreArray(want)) << c.name;
    EXPECT_EQ(batch->ByteSize(), bytes) << c.name;
    EXPECT_EQ(batch->Info().CollectedAt, at) << c.name;
    for (int64_t i = 0; i < batch->Count(); i++) EXPECT_EQ(batch->Event(i).fields, fields.get()) << c.name;
    // Released on another thread, as a pipeline does.
    std::thread([batch = std::move(batch)]() mutable { batch.reset(); }).join();
  }
}

TEST(FrameBatcher, Limits) {
  const FieldsPtr fields = Fields();
  const int64_t f = Size(fields);
  using Added = FrameBatcher::Added;
  struct Case {
    const char* name;
    UpstreamLimits limits;
    std::vector<std::string> events;
    std::vector<Added> added;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"cut to the maximum event size", {0, 3}, {"abcdef", "gh"}, {Added::Whole, Added::Whole}, {"abc", "gh"}},
      {"a full batch refuses the next event",
       {2 * (4 + f), 0},
       {"aaaa", "bbbb", "c"},
       {Added::Whole, Added::Whole, Added::Refused},
       {"aaaa", "bbbb"}},
      {"an event larger than an empty batch is cut to fit",
       {f + 5, 0},
       {"0123456789", "x"},
       {Added::Cut, Added::Refused},
       {"01234"}},
      {"nothing fits beside the fields: cut to nothing, one event a batch",
       {f, 0},
       {"abc", "d"},
       {Added::Cut, Added::Refused},
       {""}},
      {"the fields alone beyond the limit", {1, 0}, {"abc"}, {Added::Cut}, {""}},
  };
  for (const Case& c : cases) {
    FrameBatcher b(c.limits, fields, 1);
    std::vector<Added> added;
    for (const auto& e : c.events) added.push_back(b.Append(e));
    EXPECT_EQ(added, c.added) << c.name;
    EXPECT_EQ(b.Count(), static_cast<int64_t>(c.kept.size())) << c.name;
    if (b.Count() == 0) continue;
    EventBatchPtr batch = std::move(b).Result(Now());
    EXPECT_THAT(Lines(batch), ElementsAreArray(c.kept)) << c.name;
    // Only an event cut to nothing may leave a batch above the limit.
    if (c.limits.MaxBatchSize > 0 && !c.kept[0].empty()) {
      EXPECT_LE(batch->ByteSize(), c.limits.MaxBatchSize) << c.name;
    }
  }
}

}  // namespace
