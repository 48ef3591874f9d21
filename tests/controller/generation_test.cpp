#include "controller/generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/undelivered.h"
#include "loopback/ring.h"
#include "rt/clock.h"
#include "rt/task_group.h"
#include "rt/test_util.h"
#include "support/json_log.h"
#include "support/numbered_batch.h"

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;

// A queue whose Drain waits until the test says the queue is empty, or its
// context ends; it then holds what the test left in it.
class drainingQueue final : public interfaces::Queue {
 public:
  drainingQueue(std::string id, bool durable) : id_(std::move(id)), durable_(durable) {}
  const std::string& ID() const override { return id_; }
  domain::UpstreamLimits Limits() const override { return {1 << 20, 0}; }
  int64_t GetFreespace() const override { return 1 << 20; }
  bool DiscardsOnFull() const override { return false; }
  bool Durable() const override { return durable_; }
  std::shared_ptr<interfaces::Producer> Producer() override { return nullptr; }
  std::shared_ptr<interfaces::Consumer> Consumer() override { return nullptr; }

  bool Drain(const rt::Context& ctx) override {
    std::unique_lock lk(mu_);
    drains_++;
    cv_.notify_all();
    cv_.wait(lk, ctx.StopToken(), [&] { return held_ == 0; });
    return held_ == 0;
  }

  void Hold(int64_t n) {
    std::lock_guard lk(mu_);
    held_ = n;
  }
  void Empty() {
    std::lock_guard lk(mu_);
    held_ = 0;
    cv_.notify_all();
  }
  int Drains() {
    std::lock_guard lk(mu_);
    return drains_;
  }

 private:
  const std::string id_;
  const bool durable_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t held_ = 0;
  int drains_ = 0;
};

// When the workers of a task group were told to wind down.
struct WindDown {
  std::atomic<bool> told{false};
};

void StartWorker(rt::TaskGroup& group, std::shared_ptr<WindDown> w) {
  group.Go("worker", [w](rt::Context groupCtx) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, groupCtx.StopToken(), [] { return false; });
    w->told = true;
    return Error();
  });
}

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx, stop) = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock));
    group = std::make_unique<rt::TaskGroup>(ctx);
    gen = generation::Start(ctx, *group, pivralog::Logger(log, pivralog::Level::Trace));
    for (auto& q : {memory, disk}) gen->AddQueue(q);
    StartWorker(gen->Workers(*memory), memoryWorkers);
    StartWorker(gen->Workers(*disk), diskWorkers);
    gen->SetUp();
  }
  void TearDown() override {
    if (!ended.valid()) return;
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(ended.get());
  }
  // Asks the generation to end; returns once the end drains the memory
  // queue.
  void BeginEnd() {
    stop();
    ended = std::async(std::launch::async, [this] { return group->Wait(); });
    ASSERT_TRUE(rt::testing::Eventually([&] { return memory->Drains() == 1; }));
  }

  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
  rt::Context ctx;
  rt::CancelFunc stop;
  std::unique_ptr<rt::TaskGroup> group;
  std::shared_ptr<generation> gen;
  std::shared_ptr<drainingQueue> memory = std::make_shared<drainingQueue>("mem", false);
  std::shared_ptr<drainingQueue> disk = std::make_shared<drainingQueue>("disk", true);
  std::shared_ptr<WindDown> memoryWorkers = std::make_shared<WindDown>();
  std::shared_ptr<WindDown> diskWorkers = std::make_shared<WindDown>();
  std::future<Error> ended;
};

// The workers of a queue that keeps what it holds wind down at once; those
// of a memory queue go on taking from it until it is empty.
TEST_F(GenerationTest, MemoryQueueWorkersWindDownOnlyOnceTheQueueIsEmpty) {
  memory->Hold(12);
  BeginEnd();
  EXPECT_TRUE(rt::testing::Eventually([&] { return diskWorkers->told.load(); }));
  EXPECT_FALSE(memoryWorkers->told.load());
  EXPECT_EQ(disk->Drains(), 0);

  memory->Empty();
  EXPECT_TRUE(rt::testing::Eventually([&] { return memoryWorkers->told.load(); }));
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
}

// Asked to end before its set-up has returned (the agent stops while a
// reload sets the next generation up), a generation ends what the set-up
// made after that too: the end begins once the set-up has returned.
TEST_F(GenerationTest, AnEndAskedForDuringTheSetUpWaitsForIt) {
  auto [lateCtx, stopLate] = rt::WithCancel(ctx);
  stopLate();
  rt::TaskGroup lateGroup(lateCtx);
  auto late = generation::Start(lateCtx, lateGroup, pivralog::Logger(log, pivralog::Level::Trace));
  std::this_thread::sleep_for(50ms);  // an end that did not wait would be past its queues by now
  auto queue = std::make_shared<drainingQueue>("late", false);
  late->AddQueue(queue);
  late->SetUp();
  EXPECT_FALSE(lateGroup.Wait());
  EXPECT_EQ(queue->Drains(), 1);
}

// A loopback chain ends in stages: the sources feeding the loopback sinks
// hand over, the sinks' workers finish, the rings end, the internal sources
// read them to their end, and only then are the other queues emptied.
TEST_F(GenerationTest, ALoopbackChainEndsFromItsSourcesToItsLastQueue) {
  auto ringWriters = std::make_shared<WindDown>();
  StartWorker(gen->RingWriters(), ringWriters);
  auto rings = std::make_shared<loopback::Manager>(pivralog::Logger(log, pivralog::Level::Trace));
  ASSERT_TRUE(rings->Register("relay"));
  auto reader = rings->GetReader("relay", true, pivralog::Logger(log, pivralog::Level::Trace));
  ASSERT_TRUE(reader);
  gen->SetRings(rings);
  const std::shared_ptr<RequestGate> gate = gen->SourcesContext().Value(kRequestGateKey);
  std::function<void()> feeding = gate->Hold();
  std::function<void()> reading = gate->Hold(RequestGate::Holder::RingReader);

  stop();
  ended = std::async(std::launch::async, [this] { return group->Wait(); });
  ASSERT_TRUE(rt::testing::Eventually([&] { return diskWorkers->told.load(); }));
  EXPECT_FALSE(ringWriters->told.load());

  feeding();
  ASSERT_TRUE(rt::testing::Eventually([&] { return ringWriters->told.load(); }));
  auto end = (*reader)->Read(rt::Context::Background());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), loopback::ErrRingEnded);
  EXPECT_EQ(memory->Drains(), 0);
  EXPECT_FALSE(memoryWorkers->told.load());

  reading();
  ASSERT_TRUE(rt::testing::Eventually([&] { return memoryWorkers->told.load(); }));
  EXPECT_EQ(memory->Drains(), 1);
}

// A slow secondary reader of a ring loses batches during the run (logged at
// debug level only) and during the end's grace: the latter are lost at the
// end, and its source's warn line counts them.
TEST_F(GenerationTest, WhatARingSkipsForASlowReaderDuringTheEndIsCounted) {
  auto rings = std::make_shared<loopback::Manager>(pivralog::Logger(log, pivralog::Level::Trace));
  auto ring = rings->Register("relay");
  ASSERT_TRUE(ring);
  auto reader = rings->GetReader("relay", false, pivralog::Logger(log, pivralog::Level::Trace),
                                 gen->Account("copy", "internal", false));
  ASSERT_TRUE(reader);
  gen->SetRings(rings);
  // The writer's context lives on through the end, as a ring writer's does
  // within the grace.
  const rt::Context writerCtx = rt::WithClock(rt::Context::Background(), clock);
  std::atomic<int> released{0};
  auto write = [&](int n) { (*ring)->Write(writerCtx, std::make_unique<testing::NumberedBatch>(n, &released)); };
  for (int n = 1; n <= 16; n++) write(n);
  auto late = std::async(std::launch::async, [&] { write(17); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(loopback::kSecondaryGrace);
  late.get();
  ASSERT_EQ(log->With("Loopback secondary reader is behind - events dropped").size(), 1u);

  // The sources still hand over when the next write skips one more.
  const std::shared_ptr<RequestGate> gate = gen->SourcesContext().Value(kRequestGateKey);
  std::function<void()> feeding = gate->Hold();
  memory->Empty();
  stop();
  ended = std::async(std::launch::async, [this] { return group->Wait(); });
  ASSERT_TRUE(rt::testing::Eventually(
      [&] { return !log->With("Letting the sink workers finish their deliveries").empty(); }));
  write(18);
  feeding();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);

  const auto lost = log->With("Events the source had read were lost at the end of its pipelines");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["sourceName"], "copy");
  EXPECT_EQ(lost[0]["count"], 1);
}

// Every source that did not get all it read to its destination gets one
// line, which says truly whether those events come again.
TEST_F(GenerationTest, EachSourceThatLostEventsIsCountedWithTheirFate) {
  auto syslog = gen->Account("net", "syslog", false);
  auto file = gen->Account("logs", "file", true);
  auto quiet = gen->Account("calm", "syslog", false);
  syslog->AddPending(3);
  syslog->AddDropped(4);
  auto stream = syslog->NewStream();
  domain::AckFunc delivered = stream->Track(nullptr, 10);
  domain::AckFunc undelivered = stream->Track(nullptr, 5);
  delivered();
  // Handed to a sink in deliveries abandoned in flight: they may have
  // arrived, and a file reads them again all the same.
  auto abandon = [](domain::UndeliveredEvents& account, int batches) {
    auto s = account.NewStream();
    for (int i = 0; i < batches; i++) {
      auto [batch, ack] = s->TrackBatch(std::make_unique<testing::NumberedBatch>(i, nullptr), nullptr);
      domain::Delivered(*batch, domain::Delivery::Abandoned, batch->Count());
    }
  };
  abandon(*syslog, 7);
  abandon(*file, 2);
  file->AddDropped(6);
  // Of two files, one left the patterns: no later run reads what it did not
  // deliver, now or after it left.
  auto stays = file->NewPart();
  auto gone = file->NewPart();
  domain::AckFunc staying = stays->NewStream()->Track(nullptr, 1);
  auto goneStream = gone->NewStream();
  domain::AckFunc before = goneStream->Track(nullptr, 4);
  gone->Leave();
  domain::AckFunc after = goneStream->Track(nullptr, 7);
  quiet->AddPending(2);
  quiet->AddPending(-2);
  gen->SentAgain("logs", "file", 8);
  gen->SentAgain("old", "cmd", 1);  // a source of an earlier configuration

  memory->Empty();
  BeginEnd();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);

  struct Want {
    const char* source;
    const char* type;
    int64_t count;
    const char* message;
  };
  const Want wants[] = {
      {"net", "syslog", 12, "Events the source had read were lost at the end of its pipelines"},
      {"net", "syslog", 7,
       "Deliveries still in flight at the end of the source's pipelines were abandoned before they were confirmed; "
       "they may have arrived"},
      {"logs", "file", 9,
       "Events the source had read were not delivered at the end of its pipelines; they are read again from its "
       "position"},
      {"logs", "file", 11, "Events the source had read were lost at the end of its pipelines"},
      {"logs", "file", 8,
       "Deliveries still in flight at the end of the source's pipelines were abandoned; they are sent again from the "
       "disk queue"},
      {"old", "cmd", 1,
       "Deliveries still in flight at the end of the source's pipelines were abandoned; they are sent again from the "
       "disk queue"},
  };
  size_t lines = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.source) + ": " + w.message);
    const auto got = log->With(w.message);
    size_t matched = 0;
    for (const auto& l : got) {
      if (l["sourceName"] != w.source) continue;
      matched++;
      EXPECT_EQ(l["level"], "warn");
      EXPECT_EQ(l["sourceType"], w.type);
      EXPECT_EQ(l["count"], w.count);
    }
    EXPECT_EQ(matched, 1u);
    lines += matched;
  }
  EXPECT_EQ(log->Messages("warn").size(), lines) << "a line for a source that lost nothing";
}

}  // namespace
}  // namespace pivra::controller
