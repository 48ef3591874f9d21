/*
 * Turns configuration records into running queues and checks the outcome: a queue of the right
 * kind with the right limits and metrics, or an error that names the sink. The fixture puts a
 * metrics registry into a cancellable context and hands that context to the setup call, so tests
 * can read the queue's metrics from the registry and end the queue by cancelling. The last test
 * checks separately how the storage directory is chosen.
 */
#include "queue/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "metrics/gauge.h"
#include "metrics/metrics.h"
#include "queue/memqueue/memqueue.h"
#include "queue/nopqueue/nopqueue.h"
#include "rt/context.h"
#include "support/tempdir.h"

namespace pivra::queue {
namespace {

constexpr domain::UpstreamLimits kLimits{.MaxBatchSize = 1'000'000, .MaxEventSize = 4096};

config::Queue memory(std::string fullAction, int64_t mb) {
  return config::QueueMemory{.common = {config::QueueFullAction(std::move(fullAction))},
                             .flushTimeOutInMillisecond = 100,
                             .maxLimitInMB = mb};
}

class SetupQueueTest : public ::testing::Test {
 protected:
  // std::tie assigns to the existing members, so calling SetUp again replaces the context and its
  // cancel function but keeps the same registry.
  void SetUp() override { std::tie(ctx, cancel) = rt::WithCancel(metrics::WithRegistry(rt::Context(), registry)); }
  void TearDown() override { cancel(); }

  QueueResult Setup(const config::Queue& record, const std::string& sink = "s1") {
    return SetupQueue(ctx, record, sink, "/var/lib/x", 2, SetupOptions{.limits = kLimits});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& m : registry->All()) names.push_back(m.name);
    return names;
  }
  int64_t SizeBytes() const {
    // A missing metric, or one that is not a gauge, gives -1, which can't be confused with a gauge
    // that reads 0.
    auto g = std::dynamic_pointer_cast<metrics::Gauge>(registry->Get("size_bytes"));
    return g ? g->Value() : -1;
  }

  std::shared_ptr<metrics::Registry> registry = metrics::NewRegistry();
  rt::Context ctx;
  rt::CancelFunc cancel;
};

TEST_F(SetupQueueTest, RefusesFullActionsOtherThanTheTwoExactTextsBeforeAnyMetric) {
  // The text must match exactly: other case, another spelling, a leading space and an empty text
  // are all refused, for each kind of queue.
  const std::vector<config::Queue> records = {
      memory("Pause", 1),
      memory("delete_oldest", 1),
      memory("", 1),
      memory(" pause", 1),
      config::QueueNop{.common = {config::QueueFullAction("DeleteOldest")}},
      config::QueueDisk{.common = {config::QueueFullAction("drop")}, .maxLimitInMB = 1},
  };
  for (const auto& r : records) {
    // Taken from the record itself, so the message must quote the text unchanged, including the
    // leading space of " pause".
    const std::string action = r.CommonQueue().fullAction.String();
    SCOPED_TRACE(action);
    auto q = Setup(r, "main");
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Message(), "configuration error for: main, unsupported queue FullAction: " + action);
    EXPECT_TRUE(Names().empty());
  }
  // An empty record has no full action either.
  auto q = Setup(config::Queue());
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "configuration error for: s1, unsupported queue FullAction: ");
}

TEST_F(SetupQueueTest, MemoryQueueShowsItsSizeAndEndsWithTheContext) {
  struct Case {
    const char* fullAction;
    bool discards;
  };
  for (const Case& c : {Case{"pause", false}, Case{"deleteOldest", true}}) {
    SCOPED_TRACE(c.fullAction);
    // Each round needs a live context, as the previous round ended its own. The registry is
    // shared, so a metric left over from one round would show up in the count of the next.
    cancel();
    SetUp();
    auto q = Setup(memory(c.fullAction, 1024));
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    auto* mem = dynamic_cast<memqueue::MemQueue*>(q->get());
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->ID(), "s1");
    EXPECT_EQ(mem->DiscardsOnFull(), c.discards);
    EXPECT_EQ(mem->Limits(), kLimits);
    // 1024 MB is 1024 * 1048576 = 1073741824 bytes, and an empty queue has all of it free.
    EXPECT_EQ(SizeBytes(), 1073741824);
    EXPECT_EQ(mem->GetFreespace(), 1073741824);
    EXPECT_EQ(Names().size(), 5u);
    cancel();
    EXPECT_TRUE(Names().empty());
    // The context passed here is live, so the null comes from the end of the context the queue was
    // set up with.
    EXPECT_EQ(mem->Consumer()->Get(rt::Context()), nullptr);
  }
}

TEST_F(SetupQueueTest, PassThroughQueueKeepsTheLimitsAndRegistersZeroedMetrics) {
  auto q = Setup(config::QueueNop{.common = {config::QueueFullAction("pause")}}, "lb");
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  auto* nop = dynamic_cast<nopqueue::Queue*>(q->get());
  ASSERT_NE(nop, nullptr);
  EXPECT_EQ(nop->ID(), "lb");
  EXPECT_EQ(nop->Limits(), kLimits);
  EXPECT_EQ(Names().size(), 5u);
  // 0 and not -1: the gauge exists although this queue has no size to report.
  EXPECT_EQ(SizeBytes(), 0);
}

TEST_F(SetupQueueTest, DiskQueueLivesInItsStorageDirectoryAndReportsOpenErrorsNamingTheSink) {
  // Declared before the queue, so the directory is removed only after the queue is gone.
  const pivra::testing::TempDir tmp("setup-disk");
  const std::string dir = tmp.str();
  auto q = SetupQueue(ctx, config::QueueDisk{.common = {config::QueueFullAction("deleteOldest")}, .maxLimitInMB = 2},
                      "s2", dir, 3, SetupOptions{.limits = kLimits});
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_TRUE((*q)->DiscardsOnFull());
  EXPECT_EQ((*q)->Limits(), (domain::UpstreamLimits{1000000, 4096}));
  // 2 MB is 2 * 1048576 = 2097152 bytes.
  EXPECT_EQ(SizeBytes(), 2097152);
  EXPECT_TRUE(std::filesystem::exists(dir + "/queue/s2/queue.bin"));
  // The file is locked while the queue runs: a second one cannot open it.
  auto second = SetupQueue(ctx, config::QueueDisk{.common = {config::QueueFullAction("pause")}, .maxLimitInMB = 2},
                           "s2", dir, 3, SetupOptions{.limits = kLimits});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "pipeline: s2, details: lock " + dir + "/queue/s2/queue.bin: resource temporarily unavailable");
  cancel();
}

TEST(StorageDirWithDefault, ConfiguredDirectoryElseDataDirectoryQueueSink) {
  struct Case {
    config::Optional<std::string> storageDir;
    std::string dataDirectory, sink, want;
  };
  // Without a configured directory the path is data directory, "queue" and sink, tidied as text:
  // in "/var//lib/./y/../x" the double slash shrinks, "." goes and "y/.." cancels out, leaving
  // "/var/lib/x". An empty data directory gives a relative path.
  const Case cases[] = {
      {{}, "/var/lib/x", "s1", "/var/lib/x/queue/s1"},
      {{}, "", "s1", "queue/s1"},
      {{}, "/var/lib/x/", "s1", "/var/lib/x/queue/s1"},
      {{}, "/var//lib/./y/../x", "s1", "/var/lib/x/queue/s1"},
      {{}, "data", "s1", "data/queue/s1"},
      {optional::Some<std::string>("/srv/q"), "/var/lib/x", "s1", "/srv/q"},
      // A configured directory is taken as written, even an empty one.
      {optional::Some<std::string>(""), "/var/lib/x", "s1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(storageDirWithDefault(c.storageDir, c.dataDirectory, c.sink), c.want);
  }
}

}  // namespace
}  // namespace pivra::queue
