#include "domain/event.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pivra::domain {

namespace {

// Arena chunks start at 64 KiB, so a large batch needs few allocations, and
// double up to a cap. A small batch's chunk is trimmed to what it uses when
// the batch is finished, so it does not keep 64 KiB.
constexpr size_t kFirstChunk = 64 << 10;
constexpr size_t kMaxChunk = 1 << 20;
// Tails smaller than this are not worth a call into the allocator.
constexpr size_t kMinTrim = 512;

bool withCollectedAt(std::span<const MultiEventBatchBuilderOption> options) {
  multiEventBatchBuilderConfig c;
  for (const auto& o : options) {
    if (o) o(c);
  }
  return !c.withoutCollectedAt;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

int64_t BatchSize(std::span<const EventBatchPtr> batches) {
  int64_t n = 0;
  for (const EventBatchPtr& b : batches) {
    if (b) n += b->ByteSize();
  }
  return n;
}

int64_t BatchSize(const EventBatchPtr& batch) { return batch ? batch->ByteSize() : 0; }

void IndexOutOfRange(const char* what, int64_t i, int64_t count) {
  std::fprintf(stderr, "%s: index %lld, count %lld\n", what, static_cast<long long>(i),
               static_cast<long long>(count));
  std::fflush(stderr);
  std::abort();
}

// --- SingleEventBatch ---

SingleEventBatch::SingleEventBatch(std::string line, FieldsPtr fields, Time collectedAt)
    : line_(std::move(line)), fields_(std::move(fields)), collectedAt_(collectedAt) {}

Event SingleEventBatch::Event(int64_t i) const {
  if (i != 0) IndexOutOfRange("index out of range", i, 1);
  return {line_, fields_.get()};
}

int64_t SingleEventBatch::ByteSize() const { return static_cast<int64_t>(line_.size()) + Size(fields_); }

EventBatchPtr NewSingleEventBatchClone(std::string_view line, FieldsPtr fields) {
  return std::make_unique<SingleEventBatch>(std::string(line), std::move(fields), Now());
}

EventBatchPtr NewSingleEventBatchTransferOwnership(std::string&& line, FieldsPtr fields) {
  return std::make_unique<SingleEventBatch>(std::move(line), std::move(fields), Now());
}

// --- MultiEventBatch ---

Event MultiEventBatch::Event(int64_t i) const {
  if (static_cast<uint64_t>(i) >= events_.size()) IndexOutOfRange("index out of range", i, Count());
  const Record& r = events_[static_cast<size_t>(i)];
  return {std::string_view(r.data, r.length), r.fields};
}

std::unique_ptr<MultiEventBatch> MultiEventBatch::TakeSubset(std::span<const int64_t> indexes) {
  std::unique_ptr<MultiEventBatch> out(new MultiEventBatch());
  out->events_.reserve(indexes.size());
  for (int64_t i : indexes) {
    if (static_cast<uint64_t>(i) >= events_.size()) IndexOutOfRange("index out of range", i, Count());
    const Record& r = events_[static_cast<size_t>(i)];
    out->events_.push_back(r);
    out->byteSize_ += r.length + Size(r.fields);
  }
  out->chunks_ = std::move(chunks_);
  out->holds_ = std::move(holds_);
  out->collectedAt_ = collectedAt_;
  events_.clear();
  chunks_.clear();
  holds_.clear();
  byteSize_ = 0;
  return out;
}

// --- emptyBatch ---

Event emptyBatch::Event(int64_t i) const { IndexOutOfRange("Event called on emptyBatch", i, 0); }

EventBatchPtr newEmptyBatch() { return std::make_unique<emptyBatch>(Now()); }

// --- builders ---

void MultiEventBatchBuilderWithoutCollectedAt(multiEventBatchBuilderConfig& c) { c.withoutCollectedAt = true; }

multiEventBatchStore::multiEventBatchStore(bool withCollectedAt)
    : batch_(new MultiEventBatch()), nextChunk_(kFirstChunk), withCollectedAt_(withCollectedAt) {
  if (withCollectedAt_) batch_->collectedAt_ = Now();
}

multiEventBatchStore::~multiEventBatchStore() = default;
multiEventBatchStore::multiEventBatchStore(multiEventBatchStore&&) noexcept = default;
multiEventBatchStore& multiEventBatchStore::operator=(multiEventBatchStore&&) noexcept = default;

char* multiEventBatchStore::allocChunk(size_t n) {
  char* p = static_cast<char*>(std::malloc(n));
  if (p == nullptr) {
    std::fputs("out of memory for event lines\n", stderr);
    std::abort();
  }
  batch_->chunks_.emplace_back(p);
  return p;
}

const char* multiEventBatchStore::copy(std::string_view line) {
  const size_t n = line.size();
  if (n == 0) return nullptr;
  if (n > curLeft_) {
    if (n > nextChunk_) {
      // An outsized line gets a chunk of its own; the current chunk's free
      // space stays in use for the lines after it.
      char* own = allocChunk(n);
      std::memcpy(own, line.data(), n);
      return own;
    }
    base_ = cur_ = allocChunk(nextChunk_);
    curLeft_ = nextChunk_;
    nextChunk_ = std::min(nextChunk_ * 2, kMaxChunk);
  }
  char* p = cur_;
  std::memcpy(p, line.data(), n);
  cur_ += n;
  curLeft_ -= n;
  return p;
}

void multiEventBatchStore::trimChunk() {
  // Only a batch that fits its first chunk: larger batches waste at most a
  // part of their last chunk, and shrinking large blocks defeats the
  // allocator's own tuning (it then maps and unmaps them for every batch).
  auto& chunks = batch_->chunks_;
  if (curLeft_ < kMinTrim || chunks.size() != 1 || chunks[0].get() != base_) return;
  const size_t used = static_cast<size_t>(cur_ - base_);
  const auto from = reinterpret_cast<uintptr_t>(base_);
  char* moved = static_cast<char*>(std::realloc(base_, used));
  if (moved == nullptr || reinterpret_cast<uintptr_t>(moved) == from) return;
  // Usually shrunk in place; when not, the old block is gone and every line
  // (all in this one chunk) follows.
  (void)chunks[0].release();
  chunks[0].reset(moved);
  for (MultiEventBatch::Record& r : batch_->events_) {
    if (r.data != nullptr) r.data = moved + (reinterpret_cast<uintptr_t>(r.data) - from);
  }
}

void multiEventBatchStore::Append(std::string_view line, const FieldsPtr& fields) {
  const char* data = copy(line);
  MultiEventBatch& b = *batch_;
  const Fields* f = fields.get();
  // One reference per run of events sharing a chain, not one per event.
  if (f != nullptr && (b.holds_.empty() || b.holds_.back().get() != f)) b.holds_.push_back(fields);
  b.events_.push_back(MultiEventBatch::Record{data, static_cast<uint32_t>(line.size()), f});
  b.byteSize_ += static_cast<int64_t>(line.size()) + Size(f);
}

int64_t multiEventBatchStore::Count() const { return batch_->Count(); }

int64_t multiEventBatchStore::ByteSize() const { return batch_->byteSize_; }

EventBatchPtr multiEventBatchStore::Result() {
  trimChunk();
  base_ = cur_ = nullptr;
  curLeft_ = 0;
  EventBatchPtr out = std::move(batch_);
  batch_.reset(new MultiEventBatch());
  if (withCollectedAt_) batch_->collectedAt_ = Now();
  nextChunk_ = kFirstChunk;
  return out;
}

MultiEventBatchBuilder::MultiEventBatchBuilder(std::span<const MultiEventBatchBuilderOption> options)
    : store_(withCollectedAt(options)) {}

UpstreamLimits UpstreamLimits::Merge(const UpstreamLimits& other) const {
  auto merge = [](int64_t mine, int64_t theirs) {
    if (mine > 0 && theirs > 0) return std::min(mine, theirs);
    if (mine > 0) return mine;
    return theirs;
  };
  return {merge(MaxBatchSize, other.MaxBatchSize), merge(MaxEventSize, other.MaxEventSize)};
}

MultiEventBatchBuilderWithLimits::MultiEventBatchBuilderWithLimits(
    UpstreamLimits limits, std::span<const MultiEventBatchBuilderOption> options)
    : store_(withCollectedAt(options)), limits_(limits) {}

bool MultiEventBatchBuilderWithLimits::AppendLine(std::string_view line, const FieldsPtr& fields) {
  // Negative limits, like 0, mean no limit.
  if (limits_.MaxEventSize > 0 && static_cast<int64_t>(line.size()) > limits_.MaxEventSize) {
    line = line.substr(0, static_cast<size_t>(limits_.MaxEventSize));
  }
  const int64_t size = static_cast<int64_t>(line.size()) + Size(fields);
  if (limits_.MaxBatchSize > 0 && batchSize_ + size > limits_.MaxBatchSize) return false;
  store_.Append(line, fields);
  batchSize_ += size;
  return true;
}

EventBatchPtr MultiEventBatchBuilderWithLimits::Result() {
  batchSize_ = 0;
  return store_.Result();
}

}  // namespace pivra::domain
