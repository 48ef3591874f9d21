// Stand-ins for the adapter tests: a scripted push source, a notifier and a
// produce handle that record what the adapter tells the scheduler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "sources/adapter/adapter.h"

namespace pivra::adapter::testing {

// A batch whose byte size is `size`; bumps `released` when destroyed.
class SizedBatch final : public domain::EventBatch {
 public:
  SizedBatch(int64_t size, std::shared_ptr<std::atomic<int>> released)
      : size_(size), released_(std::move(released)) {}
  ~SizedBatch() override {
    if (released_) released_->fetch_add(1);
  }
  domain::Event Event(int64_t i) const override { domain::IndexOutOfRange("event", i, 0); }
  domain::EventBatchInfo Info() const override { return {1, {}}; }
  int64_t Count() const override { return 1; }
  int64_t ByteSize() const override { return size_; }

 private:
  int64_t size_;
  std::shared_ptr<std::atomic<int>> released_;
};

inline domain::EventBatchPtr Batch(int64_t size, std::shared_ptr<std::atomic<int>> released = nullptr) {
  return std::make_unique<SizedBatch>(size, std::move(released));
}

// Runs the test's script as the source's Run.
class ScriptedSource final : public LegacyLogSource {
 public:
  using Script = std::function<Error(const rt::Context&, const interfaces::BatchReceiverFactory&)>;
  explicit ScriptedSource(Script s) : script_(std::move(s)) {}
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& f) override { return script_(ctx, f); }

 private:
  Script script_;
};

class RecordingNotifier final : public interfaces::LogSourceNotifier {
 public:
  void DataAvailable(const rt::Context&, int64_t bytes) override {
    std::lock_guard lk(mu_);
    amounts_.push_back(bytes);
  }
  std::vector<int64_t> Amounts() const {
    std::lock_guard lk(mu_);
    return amounts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> amounts_;
};

struct Submitted {
  std::vector<std::string> streams;  // one per entry
  std::vector<int64_t> sizes;        // one per entry
  int64_t remaining;
};

class RecordingHandle final : public interfaces::ProduceHandle {
 public:
  // Called after each Submit was recorded, on the submitting thread.
  std::function<void(int64_t remaining)> onSubmit;

  bool Submit(const rt::Context&, domain::MultiBatch batches, int64_t stillHeld) override {
    Submitted s{{}, {}, stillHeld};
    {
      std::lock_guard lk(mu_);
      for (auto& e : batches.Entries()) {
        s.streams.push_back(e.streamID);
        s.sizes.push_back(domain::BatchSize(e.batch));
        kept_.push_back(std::move(e));
      }
      submits_.push_back(s);
    }
    if (onSubmit) onSubmit(stillHeld);
    return true;
  }

  std::vector<Submitted> Submits() const {
    std::lock_guard lk(mu_);
    return submits_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return submits_.size();
  }
  // Calls the callback of the i-th entry handed over so far.
  void Ack(size_t i) {
    std::lock_guard lk(mu_);
    if (kept_.at(i).ack) kept_.at(i).ack();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Submitted> submits_;
  std::vector<domain::BatchEntry> kept_;
};

}  // namespace pivra::adapter::testing
