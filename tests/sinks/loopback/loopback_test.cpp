/*
 * Exercises the loopback sink from both ends: a sink registered under a name in a Manager, and the
 * reader that the same Manager hands out for that name. The first test covers registration: a name
 * can be taken once per Manager, and a reader needs the sink to exist first. The second sends
 * batches through a worker's Receive and takes them back through Read, checking order, contents,
 * ownership and logged sizes. Both capture the log at trace level, so debug and trace lines can be
 * asserted.
 */
#include "sinks/loopback/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "domain/fields.h"
#include "rt/context.h"
#include "support/json_log.h"
#include "support/numbered_batch.h"

namespace pivra::loopbacksink {
namespace {

using loopback::ErrSinkAlreadyRegistered;
using loopback::ErrSinkNotRegistered;
using loopback::Manager;
using testing::NumberedBatch;
using testing::NumberOf;

TEST(Manager, NamesAreRegisteredOncePerManager) {
  auto logs = std::make_shared<testing::JSONLogCapture>();
  pivralog::Logger logger(logs, pivralog::Level::Trace);
  auto manager = std::make_shared<Manager>(logger);
  EXPECT_EQ(manager->GetReader("lb", true, logger).error(), ErrSinkNotRegistered);
  EXPECT_EQ(ErrSinkNotRegistered.Message(), "sink not registered");

  // The returned sink manager is dropped at the end of this statement, yet the name stays taken.
  ASSERT_TRUE(NewSink("lb", manager, logger));
  auto again = NewSink("lb", manager, logger);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrSinkAlreadyRegistered);
  EXPECT_EQ(again.error().Message(), "sink already registered");
  // Another generation's manager knows nothing of it.
  EXPECT_TRUE(NewSink("lb", std::make_shared<Manager>(logger), logger));

  auto reader = manager->GetReader("lb", false, logger.With().Str("sourceName", "int").Logger());
  ASSERT_TRUE(reader);
  auto line = logs->With("New internal reader");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["sinkName"], "lb");
  EXPECT_EQ(line[0]["level"], "debug");
  // The refused NewSink call counts too, so this line is logged even when registration fails.
  EXPECT_EQ(logs->With("New loopback sink").size(), 3u);
}

TEST(Sink, ReceiveStoresACompactedCopyOfEachBatchInOrder) {
  auto logs = std::make_shared<testing::JSONLogCapture>();
  pivralog::Logger logger(logs, pivralog::Level::Trace);
  auto manager = std::make_shared<Manager>(logger);
  auto sinkManager = NewSink("lb", manager, logger);
  ASSERT_TRUE(sinkManager);
  std::unique_ptr<interfaces::LogSink> sink;
  ASSERT_FALSE((*sinkManager)->NewWorker(sink));
  auto reader = manager->GetReader("lb", true, logger);
  ASSERT_TRUE(reader);

  auto fields = domain::Extend(nullptr);
  fields.Add("host", "h1");
  const domain::FieldsPtr chain = fields.Result();
  std::atomic<int> released{0};
  std::vector<domain::EventBatchPtr> batches;
  domain::MultiEventBatchBuilder builder;
  builder.AppendLine("first", chain);
  builder.AppendLine("second", nullptr);
  batches.push_back(builder.Result());
  batches.push_back(domain::newEmptyBatch());
  batches.push_back(std::make_unique<NumberedBatch>(3, &released));

  EXPECT_FALSE(sink->Receive(rt::Context::Background(), batches));
  // The worker releases what it received; the sink leaves it alone.
  EXPECT_EQ(released.load(), 0);
  // Noted before clear() destroys the batches; the addresses are only compared below, never
  // dereferenced.
  const std::vector<const domain::EventBatch*> originals = {batches[0].get(), batches[1].get(), batches[2].get()};
  batches.clear();
  EXPECT_EQ(released.load(), 1);

  std::vector<domain::EventBatchPtr> got;
  for (int i = 0; i < 3; i++) {
    auto b = (*reader)->Read(rt::Context::Background());
    ASSERT_TRUE(b);
    got.push_back(std::move(*b));
  }
  ASSERT_EQ(got[0]->Count(), 2);
  EXPECT_EQ(got[0]->Event(0).line, "first");
  // Pointer equality: the stored event shares the field chain instead of duplicating it.
  EXPECT_EQ(got[0]->Event(0).fields, chain.get());
  EXPECT_EQ(got[0]->Event(1).line, "second");
  // Lines and fields both count: 5 + 6 for the two lines and 4 + 2 for the field's name and value,
  // 17 in all.
  EXPECT_EQ(got[0]->ByteSize(), static_cast<int64_t>(std::string("firstsecondhosth1").size()));
  EXPECT_EQ(got[1]->Count(), 0);
  EXPECT_EQ(NumberOf(got[2]), 3);
  for (size_t i = 0; i < got.size(); i++) EXPECT_NE(got[i].get(), originals[i]);

  auto line = logs->With("Received batches");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["level"], "trace");
  EXPECT_EQ(line[0]["batches"], 3);
  // Sums the whole call: 17 for the built batch, 0 for the empty one and 1 for the numbered one,
  // giving 18.
  EXPECT_EQ(line[0]["size"], std::string("firstsecondhosth13").size());
}

}  // namespace
}  // namespace pivra::loopbacksink
