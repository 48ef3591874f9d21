#include "controller/generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/clock.h"
#include "rt/task_group.h"
#include "rt/test_util.h"
#include "support/json_log.h"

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
  int64_t HeldEvents() const override {
    std::lock_guard lk(mu_);
    return held_;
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

constexpr const char* kDropped = "Events the queue still held at the end of its pipelines were dropped";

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
  EXPECT_TRUE(log->With(kDropped).empty());
}

// What the queue still holds when the grace runs out is counted, not
// dropped in silence.
TEST_F(GenerationTest, WhatAMemoryQueueStillHoldsAfterTheGraceIsCountedInAWarnLine) {
  memory->Hold(7);
  disk->Hold(5);  // kept on disk: no concern of the end
  BeginEnd();
  clock->Advance(kDeliveryGrace - 1ms);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(memoryWorkers->told.load());
  clock->Advance(1ms);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(memoryWorkers->told.load());

  const auto dropped = log->With(kDropped);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["queueName"], "mem");
  EXPECT_EQ(dropped[0]["count"], 7);
}

}  // namespace
}  // namespace pivra::controller
