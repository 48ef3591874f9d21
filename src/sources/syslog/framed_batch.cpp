#include "sources/syslog/framed_batch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace pivra::syslog {

namespace {

// Bytes between two events that are copied along rather than skipped.
constexpr size_t kMaxGap = 32;

// A read step and the head of a frame it completes. Batches of at least half
// of this take a pooled block; smaller ones an exact one, so a block is never
// more than twice what it holds.
constexpr size_t kPooledBlock = kReadStep + (4 << 10);
constexpr size_t kMaxIdleBlocks = 16;

char* allocOrDie(size_t n) {
  char* p = static_cast<char*>(std::malloc(n));
  if (p == nullptr) {
    std::fputs("out of memory for event lines\n", stderr);
    std::abort();
  }
  return p;
}

class blockPool {
 public:
  char* Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        char* p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    return allocOrDie(kPooledBlock);
  }
  void Put(char* p) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleBlocks) {
        idle_.push_back(p);
        return;
      }
    }
    std::free(p);
  }

 private:
  std::mutex mu_;
  std::vector<char*> idle_;
};

blockPool& pool() {
  // Never destroyed: batches may be released during the process's exit.
  static auto* p = new blockPool;
  return *p;
}

// A block of a batch's bytes: pooled or exact.
class block {
 public:
  explicit block(size_t n) : pooled_(n >= kPooledBlock / 2 && n <= kPooledBlock) {
    data_ = pooled_ ? pool().Get() : allocOrDie(std::max<size_t>(n, 1));
  }
  block(block&& o) noexcept : data_(std::exchange(o.data_, nullptr)), pooled_(o.pooled_) {}
  block(const block&) = delete;
  block& operator=(const block&) = delete;
  block& operator=(block&&) = delete;
  ~block() {
    if (data_ == nullptr) return;
    if (pooled_) {
      pool().Put(data_);
    } else {
      std::free(data_);
    }
  }
  char* data() const { return data_; }

 private:
  char* data_;
  bool pooled_;
};

class framedBatch final : public domain::EventBatch {
 public:
  framedBatch(std::vector<std::string_view> events, block bytes, domain::FieldsPtr fields,
              domain::Time collectedAt, int64_t byteSize)
      : events_(std::move(events)),
        bytes_(std::move(bytes)),
        fields_(std::move(fields)),
        collectedAt_(collectedAt),
        byteSize_(byteSize) {}

  domain::Event Event(int64_t i) const override {
    if (static_cast<uint64_t>(i) >= events_.size()) domain::IndexOutOfRange("index out of range", i, Count());
    return {events_[static_cast<size_t>(i)], fields_.get()};
  }
  domain::EventBatchInfo Info() const override { return {Count(), collectedAt_}; }
  int64_t Count() const override { return static_cast<int64_t>(events_.size()); }
  int64_t ByteSize() const override { return byteSize_; }

 private:
  std::vector<std::string_view> events_;
  block bytes_;
  domain::FieldsPtr fields_;
  domain::Time collectedAt_;
  int64_t byteSize_;
};

// Whether the bytes between `prev` and `next` are copied along with them.
bool joins(std::string_view prev, std::string_view next) {
  if (next.data() < prev.data() + prev.size()) return false;
  const auto gap = static_cast<size_t>(next.data() - (prev.data() + prev.size()));
  return gap <= kMaxGap && gap <= next.size();
}

}  // namespace

FrameBatcher::FrameBatcher(domain::UpstreamLimits limits, domain::FieldsPtr fields, size_t expectedEvents)
    : limits_(limits), fields_(std::move(fields)), fieldBytes_(domain::Size(fields_)) {
  events_.reserve(expectedEvents);
  lengths_.reserve(expectedEvents);
}

FrameBatcher::Added FrameBatcher::Append(std::string_view line) {
  Added added = Added::Whole;
  if (limits_.MaxEventSize > 0 && static_cast<int64_t>(line.size()) > limits_.MaxEventSize) {
    line = line.substr(0, static_cast<size_t>(limits_.MaxEventSize));
  }
  const int64_t size = static_cast<int64_t>(line.size()) + fieldBytes_;
  if (limits_.MaxBatchSize > 0 && batchBytes_ + size > limits_.MaxBatchSize) {
    if (!events_.empty()) return Added::Refused;
    // Fields alone beyond the limit leave the event empty, and the batch
    // above the limit, as a datagram's is: cut and counted, never gone
    // without a trace.
    const int64_t room = std::max<int64_t>(0, limits_.MaxBatchSize - fieldBytes_);
    line = line.substr(0, static_cast<size_t>(room));
    added = Added::Cut;
  }
  events_.push_back(line);
  lengths_.push_back(static_cast<int64_t>(line.size()));
  batchBytes_ += static_cast<int64_t>(line.size()) + fieldBytes_;
  return added;
}

domain::EventBatchPtr FrameBatcher::Result(domain::Time collectedAt) && {
  // The block holds every run of joined events with the gaps inside it.
  size_t total = 0;
  for (size_t i = 0; i < events_.size(); i++) {
    total += events_[i].size();
    if (i > 0 && joins(events_[i - 1], events_[i])) {
      total += static_cast<size_t>(events_[i].data() - (events_[i - 1].data() + events_[i - 1].size()));
    }
  }
  block bytes(total);
  char* out = bytes.data();
  for (size_t i = 0; i < events_.size();) {
    // The run [i, j) is copied at once.
    size_t j = i + 1;
    while (j < events_.size() && joins(events_[j - 1], events_[j])) j++;
    const char* from = events_[i].data();
    const size_t n = static_cast<size_t>(events_[j - 1].data() + events_[j - 1].size() - from);
    std::memcpy(out, from, n);
    for (size_t k = i; k < j; k++) {
      events_[k] = std::string_view(out + (events_[k].data() - from), events_[k].size());
    }
    out += n;
    i = j;
  }
  return std::make_unique<framedBatch>(std::move(events_), std::move(bytes), std::move(fields_), collectedAt,
                                       batchBytes_);
}

}  // namespace pivra::syslog
