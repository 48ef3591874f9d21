// Small stand-ins for the scheduler tests: a batch that counts its release,
// a queue whose free space and failures the test sets, and a pull source
// that only records the requests it gets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/event.h"
#include "interfaces/interfaces.h"

namespace pivra::schedulerone::testing {

// A batch of `events` events whose byte size is `size`; bumps `released`
// when destroyed.
class CountedBatch final : public domain::EventBatch {
 public:
  CountedBatch(int64_t size, int64_t events, std::shared_ptr<std::atomic<int>> released)
      : size_(size), events_(events), released_(std::move(released)) {}
  ~CountedBatch() override { released_->fetch_add(1); }
  domain::Event Event(int64_t i) const override { domain::IndexOutOfRange("event", i, 0); }
  domain::EventBatchInfo Info() const override { return {events_, {}}; }
  int64_t Count() const override { return events_; }
  int64_t ByteSize() const override { return size_; }

 private:
  int64_t size_;
  int64_t events_;
  std::shared_ptr<std::atomic<int>> released_;
};

class FakeQueue;

class FakeProducer final : public interfaces::Producer {
 public:
  explicit FakeProducer(FakeQueue* q) : q_(q) {}
  bool Publish(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack) override;

  // What was published (guarded by the queue's mutex).
  std::vector<domain::EventBatchPtr> published;

 private:
  FakeQueue* q_;
};

class FakeQueue final : public interfaces::Queue {
 public:
  explicit FakeQueue(int64_t freeSpace, int64_t maxBatchSize = 1000, bool discards = false)
      : free_(freeSpace), maxBatchSize_(maxBatchSize), discards_(discards) {}

  const std::string& ID() const override { return id_; }
  domain::UpstreamLimits Limits() const override { return {maxBatchSize_.load(), 0}; }
  int64_t GetFreespace() const override { return free_.load(); }
  bool DiscardsOnFull() const override { return discards_; }
  std::shared_ptr<interfaces::Producer> Producer() override {
    std::lock_guard lk(mu);
    producers.push_back(std::make_shared<FakeProducer>(this));
    return producers.back();
  }
  std::shared_ptr<interfaces::Consumer> Consumer() override { return nullptr; }

  void SetFreespace(int64_t n) { free_.store(n); }
  // The n-th Publish from now on (1-based, over all producers) fails.
  void FailPublishNumber(int n) {
    std::lock_guard lk(mu);
    failAt = publishes + n;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeProducer>> producers;  // guarded by mu
  int publishes = 0;                                     // guarded by mu
  int failAt = 0;                                        // guarded by mu; 0: never

 private:
  std::string id_ = "sink-a";
  std::atomic<int64_t> free_;
  std::atomic<int64_t> maxBatchSize_;
  bool discards_;
};

inline bool FakeProducer::Publish(const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc) {
  std::lock_guard lk(q_->mu);
  if (++q_->publishes == q_->failAt) return false;  // the batch is released here
  published.push_back(std::move(batch));
  return true;
}

struct Request {
  int64_t budget;
  // Weak: the pipeline owns the source, so a strong handle would be a cycle.
  std::weak_ptr<interfaces::ProduceHandle> handle;
};

// Records every Produce; answers nothing by itself.
class RecordingSource final : public interfaces::LogSource {
 public:
  void Produce(int64_t budget, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    std::lock_guard lk(mu_);
    requests_.push_back({budget, handle});
  }
  Error Run(const rt::Context&, interfaces::LogSourceNotifier&) override { return {}; }

  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  std::vector<int64_t> Budgets() const {
    std::vector<int64_t> out;
    for (auto& r : Requests()) out.push_back(r.budget);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace pivra::schedulerone::testing
