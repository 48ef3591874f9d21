// Test doubles for the telemetry pipeline: events with a fixed JSON text and
// a sender that records batches and can hold them in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/collector.h"

namespace pivra::testing {

struct TextEvent : interfaces::MetricEvent {
  explicit TextEvent(std::string t) : text(std::move(t)) {}
  std::string Kind() const override { return "test"; }
  std::string ToJSON() const override { return text; }
  std::string text;
};

inline telemetry::MetricEvents Events(std::initializer_list<const char*> texts) {
  telemetry::MetricEvents out;
  for (const char* t : texts) out.push_back(std::make_shared<TextEvent>(t));
  return out;
}

class FakeSender : public telemetry::Sender {
 public:
  using Batch = std::vector<std::string>;

  pivra::Error Send(const rt::Context& ctx, const std::vector<std::string_view>& records) override {
    std::unique_lock lk(mu_);
    batches_.emplace_back(records.begin(), records.end());
    inFlight_++;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    cv_.notify_all();
    cv_.wait(lk, ctx.StopToken(), [&] { return !hold_ || released_ > 0; });
    if (released_ > 0) released_--;
    inFlight_--;
    Error err = failNext_;
    failNext_ = {};
    return err;
  }

  // Sends wait for Release from now on.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_++;
    cv_.notify_all();
  }
  void FailNext(Error err) {
    std::lock_guard lk(mu_);
    failNext_ = std::move(err);
  }
  // Waits (at most 10 s) until n batches have arrived.
  bool WaitBatches(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return batches_.size() >= n; });
  }
  std::vector<Batch> Batches() const {
    std::lock_guard lk(mu_);
    return batches_;
  }
  int MaxInFlight() const {
    std::lock_guard lk(mu_);
    return maxInFlight_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Batch> batches_;
  bool hold_ = false;
  int released_ = 0;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  Error failNext_;
};

}  // namespace pivra::testing
