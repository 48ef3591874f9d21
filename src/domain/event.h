// Events and event batches.
//
// An Event is one line of bytes and a field chain. Events travel in
// EventBatch values: an ordered run of events with a count, the time they
// were collected and their byte size, known when the batch was built.
//
// A batch is owned through EventBatchPtr, a move-only owner: destroying it
// is the release. Whoever holds the pointer owns the batch; handing a batch
// on is a move, so no batch is released twice and none leaks. Transforms and
// views take a batch by value and return one. Only a batch fanned out to
// several readers (DistributeEventBatch) shares an atomic count.
//
// Sizes: the size of an event is its line length plus Size of its chain; the
// byte size of batches (BatchSize) is the sum over their events. Every limit,
// fill level, request amount and byte counter uses this one measure.
//
// Thread-safety: a finished batch is immutable and may be read from any
// number of threads; the owner alone destroys it. Builders belong to one
// thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/fields.h"
#include "rt/clock.h"

namespace pivra::domain {

using Time = rt::Time;

// The current wall-clock time, as batches record it.
Time Now();

struct Event {
  std::string_view line;
  const Fields* fields = nullptr;  // valid while the batch is alive

  int64_t Size() const { return static_cast<int64_t>(line.size()) + domain::Size(fields); }
};

struct EventBatchInfo {
  int64_t Count = 0;
  // When the batch was collected; Time{} (the zero time) when not carried.
  Time CollectedAt{};

  bool HasCollectedAt() const { return CollectedAt != Time{}; }
};

class EventBatch {
 public:
  virtual ~EventBatch() = default;

  // The event at index i, 0 <= i < Count. Any other index stops the process.
  virtual domain::Event Event(int64_t i) const = 0;
  virtual EventBatchInfo Info() const = 0;
  virtual int64_t Count() const = 0;
  // The byte size of all events, computed when the batch was built.
  virtual int64_t ByteSize() const = 0;
};

using EventBatchPtr = std::unique_ptr<EventBatch>;

// The sum of ByteSize over the batches (null entries count 0).
int64_t BatchSize(std::span<const EventBatchPtr> batches);
int64_t BatchSize(const EventBatchPtr& batch);

// Stops the process with a message naming the bad index (a programming
// error, as an out-of-range index is everywhere in this package).
[[noreturn]] void IndexOutOfRange(const char* what, int64_t i, int64_t count);

// One event whose line the batch owns.
class SingleEventBatch final : public EventBatch {
 public:
  SingleEventBatch(std::string line, FieldsPtr fields, Time collectedAt);
  domain::Event Event(int64_t i) const override;
  EventBatchInfo Info() const override { return {1, collectedAt_}; }
  int64_t Count() const override { return 1; }
  int64_t ByteSize() const override;

 private:
  std::string line_;
  FieldsPtr fields_;
  Time collectedAt_;
};

// A copy of `line`, collected now.
EventBatchPtr NewSingleEventBatchClone(std::string_view line, FieldsPtr fields);
// Takes over `line` without copying it.
EventBatchPtr NewSingleEventBatchTransferOwnership(std::string&& line, FieldsPtr fields);

// A run of events whose lines live in the batch's own arena (copied once, by
// the builder) and whose chains the batch holds, one reference per run of
// events sharing a chain.
class MultiEventBatch final : public EventBatch {
 public:
  struct Record {
    const char* data;
    uint32_t length;
    const Fields* fields;
  };

  domain::Event Event(int64_t i) const override;
  EventBatchInfo Info() const override { return {Count(), collectedAt_}; }
  int64_t Count() const override { return static_cast<int64_t>(events_.size()); }
  int64_t ByteSize() const override { return byteSize_; }

  // A batch of the events at `indexes` (ascending, no repeats), taking over
  // this batch's storage; this batch is left empty.
  std::unique_ptr<MultiEventBatch> TakeSubset(std::span<const int64_t> indexes);

 private:
  friend class multiEventBatchStore;
  MultiEventBatch() = default;

  struct freeChunk {
    void operator()(char* p) const { std::free(p); }
  };

  std::vector<Record> events_;
  std::vector<std::unique_ptr<char, freeChunk>> chunks_;  // the arena
  std::vector<FieldsPtr> holds_;                 // keeps the chains alive
  Time collectedAt_{};
  int64_t byteSize_ = 0;
};

// No events.
class emptyBatch final : public EventBatch {
 public:
  explicit emptyBatch(Time collectedAt) : collectedAt_(collectedAt) {}
  domain::Event Event(int64_t i) const override;
  EventBatchInfo Info() const override { return {0, collectedAt_}; }
  int64_t Count() const override { return 0; }
  int64_t ByteSize() const override { return 0; }

 private:
  Time collectedAt_;
};

// An empty batch collected now.
EventBatchPtr newEmptyBatch();

// Builder options.
struct multiEventBatchBuilderConfig {
  bool withoutCollectedAt = false;
};
using MultiEventBatchBuilderOption = std::function<void(multiEventBatchBuilderConfig&)>;
// Leaves the batch's collection time at the zero time (the disk queue's
// decoder restores stored batches this way).
void MultiEventBatchBuilderWithoutCollectedAt(multiEventBatchBuilderConfig& c);

// The arena and records of a MultiEventBatch under construction.
class multiEventBatchStore {
 public:
  explicit multiEventBatchStore(bool withCollectedAt);
  ~multiEventBatchStore();
  multiEventBatchStore(multiEventBatchStore&&) noexcept;
  multiEventBatchStore& operator=(multiEventBatchStore&&) noexcept;

  void Append(std::string_view line, const FieldsPtr& fields);
  int64_t Count() const;
  int64_t ByteSize() const;
  // The batch built so far; the store starts a new one (collected at the
  // time of this call, unless built without collection times).
  EventBatchPtr Result();

 private:
  // A copy of `line` in the arena (null for an empty line).
  const char* copy(std::string_view line);
  char* allocChunk(size_t n);
  // Gives the unused tail of a batch's only chunk back to the allocator.
  void trimChunk();

  std::unique_ptr<MultiEventBatch> batch_;
  char* base_ = nullptr;    // the chunk lines are appended to
  char* cur_ = nullptr;     // its free space
  size_t curLeft_ = 0;
  size_t nextChunk_ = 0;    // size of the next chunk to allocate
  bool withCollectedAt_;
};

// Appends lines without limits.
class MultiEventBatchBuilder {
 public:
  explicit MultiEventBatchBuilder(std::span<const MultiEventBatchBuilderOption> options = {});
  void AppendLine(std::string_view line, const FieldsPtr& fields) { store_.Append(line, fields); }
  int64_t Count() const { return store_.Count(); }
  // The batch built so far; the builder then starts an empty batch.
  EventBatchPtr Result() { return store_.Result(); }

 private:
  multiEventBatchStore store_;
};

// Byte limits of what a source may hand over; 0 or less means no limit.
struct UpstreamLimits {
  int64_t MaxBatchSize = 0;
  int64_t MaxEventSize = 0;

  // Field by field: the smaller when both are positive; the receiver's when
  // only it is positive; otherwise the argument's.
  UpstreamLimits Merge(const UpstreamLimits& other) const;
  friend bool operator==(const UpstreamLimits&, const UpstreamLimits&) = default;
};

// Appends lines within limits: a line is cut to MaxEventSize, and a line
// that would take the batch beyond MaxBatchSize is refused (even the first).
class MultiEventBatchBuilderWithLimits {
 public:
  explicit MultiEventBatchBuilderWithLimits(UpstreamLimits limits,
                                            std::span<const MultiEventBatchBuilderOption> options = {});
  // False (nothing appended) when the event would not fit.
  bool AppendLine(std::string_view line, const FieldsPtr& fields);
  int64_t Count() const { return store_.Count(); }
  int64_t BatchSize() const { return batchSize_; }
  // The batch built so far; the builder then starts an empty batch.
  EventBatchPtr Result();

 private:
  multiEventBatchStore store_;
  UpstreamLimits limits_;
  int64_t batchSize_ = 0;
};

}  // namespace pivra::domain
