// What a source submits: (event batch, stream identifier, acknowledgement
// callback) entries.
//
// A stream is an ordered run of batches of one source sharing one
// acknowledgement order (a file, a connection, one receiver of a push
// source). An acknowledgement callback is called at most once, and
// cumulatively: a call means that batch and every earlier batch of the same
// stream are done, so callbacks of earlier batches may be skipped.
//
// Callbacks run on a queue's task or a sink worker's task: they must not
// block (a source that must act on one posts to its own task).
//
// Thread-safety: plain values, owned by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "domain/event.h"

namespace pivra::domain {

// An acknowledgement callback; may be empty (no callback).
using AckFunc = std::move_only_function<void()>;

struct BatchEntry {
  EventBatchPtr batch;  // may be null: the entry only names its stream
  std::string streamID;
  AckFunc ack;
};

// A list of entries; an empty list stands for "no batches".
class MultiBatch {
 public:
  MultiBatch() = default;
  explicit MultiBatch(std::vector<BatchEntry> batches) : batches_(std::move(batches)) {}

  int64_t Count() const { return static_cast<int64_t>(batches_.size()); }
  // Entry i; any other index stops the process.
  BatchEntry& Get(int64_t i);
  std::vector<BatchEntry>& Entries() { return batches_; }

 private:
  std::vector<BatchEntry> batches_;
};

// A list of exactly one entry.
MultiBatch SingleBatch(EventBatchPtr batch, std::string streamID, AckFunc ack);

class MultiBatchBuilder {
 public:
  // Room for `capacity` entries; none reserved when negative.
  explicit MultiBatchBuilder(int64_t capacity);
  void Append(EventBatchPtr batch, std::string streamID, AckFunc ack);
  MultiBatch Result() { return MultiBatch(std::move(entries_)); }

 private:
  std::vector<BatchEntry> entries_;
};

}  // namespace pivra::domain
