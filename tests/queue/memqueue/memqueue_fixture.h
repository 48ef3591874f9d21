// What the memory queue tests share: batches of a chosen size that report
// their release, a callback recorder, a captured log and a queue set up on
// a fake clock with a metrics registry.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "pivralog/logger.h"
#include "queue/domain/batch.h"
#include "queue/domain/metrics.h"
#include "queue/memqueue/memqueue.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/tasks.h"
#include "rt/test_util.h"
#include "support/json_log.h"

namespace pivra::memqueue::testing {

using namespace std::chrono_literals;

// Which test batches have been released.
class Releases {
 public:
  void Add(int id) {
    std::lock_guard lk(mu_);
    ids_.insert(id);
  }
  bool Has(int id) const {
    std::lock_guard lk(mu_);
    return ids_.contains(id);
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return ids_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<int> ids_;
};

// A batch of `bytes` bytes and `events` events, known by its id.
class TestBatch final : public domain::EventBatch {
 public:
  TestBatch(int id, int64_t bytes, int64_t events, std::shared_ptr<Releases> releases)
      : id_(id), bytes_(bytes), events_(events), releases_(std::move(releases)) {}
  ~TestBatch() override { releases_->Add(id_); }

  domain::Event Event(int64_t) const override { return {}; }
  domain::EventBatchInfo Info() const override { return {events_, {}}; }
  int64_t Count() const override { return events_; }
  int64_t ByteSize() const override { return bytes_; }
  int ID() const { return id_; }

 private:
  int id_;
  int64_t bytes_;
  int64_t events_;
  std::shared_ptr<Releases> releases_;
};

inline int IDOf(const domain::EventBatchPtr& b) { return dynamic_cast<const TestBatch&>(*b).ID(); }

inline std::vector<int> IDsOf(interfaces::Batch& b) {
  std::vector<int> ids;
  for (auto& e : b.Batches()) ids.push_back(IDOf(e));
  return ids;
}

// Records callback calls by name, in call order.
class Calls {
 public:
  domain::AckFunc Cb(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lk(mu_);
      calls_.push_back(name);
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Size() const { return Get().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

using LogCapture = pivra::testing::JSONLogCapture;

constexpr int64_t kMiB = 1048576;

class MemQueueTest : public ::testing::Test {
 protected:
  MemQueueTest() {
    auto [ctx, cancel] = rt::WithCancel(rt::WithClock(metrics::WithRegistry(rt::Context::Background(), registry_), clock_));
    ctx_ = ctx;
    cancel_ = cancel;
    metrics_ = queue::NewQueueMetrics(metrics::WithPrefixChildRegistry(ctx_, "queues", "main", "memory"));
    auto [bounded, cancelBounded] = rt::WithTimeout(rt::Context::Background(), 60s);
    bounded_ = bounded;
    cancelBounded_ = cancelBounded;
  }
  ~MemQueueTest() override {
    cancel_();
    cancelBounded_();
  }

  // A queue of sizeMB MiB with a 1000 ms flush time-out.
  std::shared_ptr<MemQueue> Make(int64_t maxBatchSize, std::string fullAction = "pause", int64_t sizeMB = 1) {
    return NewQueue(ctx_, "main", 1000, sizeMB, std::move(fullAction),
                    Options{{maxBatchSize, 0}, metrics_, logger_});
  }

  domain::EventBatchPtr B(int id, int64_t bytes, int64_t events = 1) {
    return std::make_unique<TestBatch>(id, bytes, events, releases_);
  }

  // The next unit; fails the test instead of hanging when none comes.
  std::unique_ptr<interfaces::Batch> Take(interfaces::Consumer& c) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
    auto b = c.Get(ctx);
    cancel();
    EXPECT_NE(b, nullptr) << "no unit to take";
    return b;
  }

  // True when Get has nothing to hand out right now: a probing Get is seen
  // parked on the empty queue (it returns at once when there is a unit).
  bool NothingToTake(interfaces::Consumer& c) {
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    std::atomic<bool> returned = false;
    std::unique_ptr<interfaces::Batch> got;
    std::thread probe([&] {
      rt::TaskScope scope("probe-get");
      got = c.Get(ctx);
      returned = true;
    });
    bool parked = rt::testing::Eventually([&] {
      if (returned) return true;
      auto t = rt::testing::FindTask("probe-get");
      return t && t->waitingOn == "memory queue empty";
    });
    cancel();
    probe.join();
    EXPECT_TRUE(parked);
    return got == nullptr;
  }

  int64_t Meter(const std::shared_ptr<metrics::Meter>& m) { return m->Count(); }

  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<metrics::Registry> registry_ = metrics::NewRegistry();
  rt::Context ctx_;  // the queues' context, on the fake clock
  rt::CancelFunc cancel_;
  // For calls on other threads that may wait: a broken queue fails the test
  // after a minute of real time instead of hanging it.
  rt::Context bounded_;
  rt::CancelFunc cancelBounded_;
  std::shared_ptr<queue::QueueMetrics> metrics_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  pivralog::Logger logger_{log_, pivralog::Level::Trace};
  std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
  Calls calls_;
};

}  // namespace pivra::memqueue::testing
