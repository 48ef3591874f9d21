// A one-event batch whose line is its number, for tests that follow batches
// through the loopback rings; it counts its release.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "domain/event.h"

namespace pivra::testing {

class NumberedBatch final : public domain::EventBatch {
 public:
  NumberedBatch(int n, std::atomic<int>* released) : line_(std::to_string(n)), released_(released) {}
  ~NumberedBatch() override {
    if (released_ != nullptr) released_->fetch_add(1);
  }
  domain::Event Event(int64_t i) const override {
    if (i != 0) domain::IndexOutOfRange("numbered", i, 1);
    return {line_, nullptr};
  }
  domain::EventBatchInfo Info() const override { return {1, {}}; }
  int64_t Count() const override { return 1; }
  int64_t ByteSize() const override { return static_cast<int64_t>(line_.size()); }

 private:
  std::string line_;
  std::atomic<int>* released_;
};

// The number of a NumberedBatch, or of a copy of one.
inline int NumberOf(const domain::EventBatchPtr& b) { return std::stoi(std::string(b->Event(0).line)); }

}  // namespace pivra::testing
