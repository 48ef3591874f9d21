/*
 * Checks how pipelines are identified, stored and metered. A builder binds the configured names
 * and an identifier into a Pipeline, NewPipelineKey turns that into its key, and Pipelines keeps
 * one active entry under the key with its own published counts. The SourceMeters tests go on to
 * the registry: Get hands out a byte and an event meter per queue and source name, while Clean
 * unregisters pairs left unused. They run on a fake clock, and the last of them leaves the
 * registry out of the context.
 */
#include "controller/pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/fake_sources.h"
#include "controller/source_meters.h"
#include "metrics/metrics.h"
#include "rt/clock.h"

namespace pivra::controller {
namespace {

TEST(PipelineKeyTest, String) {
  struct Case {
    PipelineKey key;
    std::string want;
  };
  // An empty identifier leaves out the slash; an identifier that itself holds a colon or slash
  // goes in unescaped.
  const std::vector<Case> cases = {
      {{"file", "web", ""}, "file:web"},
      {{"file", "web", "a"}, "file:web/a"},
      {{"syslog", "in", "tcp:1/2"}, "syslog:in/tcp:1/2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.String(), c.want);
}

TEST(PipelineBuilderTest, CreateBindsTheSourceAndItsIdentifierToTheConfiguredValues) {
  auto queue = std::make_shared<testing::FakeQueue>("sink");
  auto transform = std::make_shared<interfaces::TransformFunc>(
      [](const rt::Context&, domain::TransformPipelineState&, domain::EventBatchPtr b) { return b; });
  pipelineBuilder builder(transform, queue, "web", "file");
  auto source = std::make_shared<testing::FakeSource>();

  Pipeline p = builder.Create(source, "inode-7");
  EXPECT_EQ(p.sourceType, "file");
  EXPECT_EQ(p.sourceName, "web");
  EXPECT_EQ(p.sourceIdentifier, "inode-7");
  EXPECT_EQ(p.source, source);
  EXPECT_EQ(p.transform, transform);
  EXPECT_EQ(p.queue, queue);
  EXPECT_EQ(NewPipelineKey(p), (PipelineKey{"file", "web", "inode-7"}));
}

TEST(PipelinesTest, CreateReplacesAnEntryUnderTheSameKey) {
  auto queue = std::make_shared<testing::FakeQueue>("sink");
  Pipelines pipelines;
  // Starts as true so that the first check proves Create writes false for a new key rather than
  // leaving the flag alone.
  bool replaced = true;
  auto a = pipelines.Create(testing::MakePipeline("file", "web", "a", nullptr, queue), &replaced);
  EXPECT_FALSE(replaced);
  pipelines.Create(testing::MakePipeline("file", "web", "b", nullptr, queue), &replaced);
  EXPECT_FALSE(replaced);
  a->Published()->Add(10, 2);

  auto again = pipelines.Create(testing::MakePipeline("file", "web", "a", nullptr, queue), &replaced);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(pipelines.Len(), 2u);
  EXPECT_EQ(pipelines.Get({"file", "web", "a"}), again);
  EXPECT_EQ(again->Published()->Load(), domain::PipelinePublished{});

  // The handle to the replaced entry still works and keeps its own counts: Add(10, 2) reads back
  // as 10, 2 and 1 for the single Add. The reset hands them out once, so the second call gives the
  // empty value.
  EXPECT_EQ(a->PublishedReset(), (domain::PipelinePublished{10, 2, 1}));
  EXPECT_EQ(a->PublishedReset(), domain::PipelinePublished{});

  pipelines.Remove({"file", "web", "a"});
  EXPECT_EQ(pipelines.Get({"file", "web", "a"}), nullptr);
  int seen = 0;
  pipelines.ForEach([&](ActivePipeline& p) {
    EXPECT_EQ(p.Key().SourceIdentifier, "b");
    seen++;
  });
  EXPECT_EQ(seen, 1);
}

class SourceMetersTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<metrics::Registry> registry_ = metrics::NewRegistry();
  // Built from clock_ and registry_, so it has to be declared after them: members are initialised
  // in declaration order.
  rt::Context ctx_ = metrics::WithRegistry(rt::WithClock(rt::Context::Background(), clock_), registry_);
};

TEST_F(SourceMetersTest, NamesLiveUnderSourcesAndAreReusedPerQueueAndSourceName) {
  auto meters = NewSourceMeters(ctx_);
  auto [bytes, events] = meters->Get("file", "web", "sink");
  bytes->Mark(5);
  events->Mark(1);
  // Get takes type, name, queue, but the registered path runs queue, name, type.
  EXPECT_EQ(registry_->Get("sources/sink/web/file/published_bytes"), bytes);
  EXPECT_EQ(registry_->Get("sources/sink/web/file/published_events"), events);

  // Same queue and source name: the same meters.
  EXPECT_EQ(meters->Get("file", "web", "sink").first, bytes);
  // Another queue: other meters.
  EXPECT_NE(meters->Get("file", "web", "other").first, bytes);
  EXPECT_EQ(meters->Len(), 2u);
  EXPECT_EQ(bytes->Count(), 5);
}

TEST_F(SourceMetersTest, CleanDropsEntriesUnusedSinceThePreviousClean) {
  auto meters = NewSourceMeters(ctx_);
  // Tick order as the loop has it: Clean, then the running pipelines' Get.
  auto tick = [&](bool webRuns) {
    meters->Clean();
    meters->Get("file", "steady", "sink");
    if (webRuns) meters->Get("file", "web", "sink");
  };
  for (int t = 1; t <= 5; t++) tick(true);
  // Ticks 1 to 5 each use web after their Clean. Tick 6's Clean still finds the use from tick 5
  // and keeps the pair; nothing uses web after that, so tick 7's Clean removes both meters.
  tick(false);  // 6
  EXPECT_TRUE(registry_->Get("sources/sink/web/file/published_bytes"));
  EXPECT_EQ(meters->Len(), 2u);
  tick(false);  // 7
  EXPECT_FALSE(registry_->Get("sources/sink/web/file/published_bytes"));
  EXPECT_FALSE(registry_->Get("sources/sink/web/file/published_events"));
  EXPECT_TRUE(registry_->Get("sources/sink/steady/file/published_bytes"));
  EXPECT_EQ(meters->Len(), 1u);

  // Back again: registered anew.
  tick(true);
  EXPECT_TRUE(registry_->Get("sources/sink/web/file/published_bytes"));
}

TEST_F(SourceMetersTest, CleanLeavesANameThatNowBelongsToAnotherMeter) {
  auto meters = NewSourceMeters(ctx_);
  meters->Get("file", "web", "sink");
  auto sources = registry_->NewPrefixedChild("sources/");
  sources->Unregister("sink/web/file/published_bytes");
  auto foreign = std::make_shared<metrics::StandardMeter>(clock_);
  ASSERT_FALSE(sources->Register("sink/web/file/published_bytes", foreign));
  // The first Clean sees the Get above and keeps the entry, the second drops it. By then the bytes
  // name holds the foreign meter and stays, while the events name still holds the entry's own
  // meter and goes.
  meters->Clean();
  meters->Clean();
  EXPECT_EQ(registry_->Get("sources/sink/web/file/published_bytes"), foreign);
  EXPECT_FALSE(registry_->Get("sources/sink/web/file/published_events"));
}

TEST_F(SourceMetersTest, WithoutARegistryMetersRecordNothing) {
  auto meters = NewSourceMeters(rt::WithClock(rt::Context::Background(), clock_));
  auto [bytes, events] = meters->Get("file", "web", "sink");
  bytes->Mark(5);
  EXPECT_EQ(bytes->Count(), 0);
  meters->Clean();
  meters->Clean();
  EXPECT_EQ(meters->Len(), 0u);
}

}  // namespace
}  // namespace pivra::controller
