/*
 * Moves each batch, stream identifier and callback into an entry list, and hands out entries by
 * checked index.
 */
#include "domain/batches.h"

namespace pivra::domain {

BatchEntry& MultiBatch::Get(int64_t i) {
  // Checked while still signed: cast first, -1 would become a huge size_t. An empty list refuses
  // every index.
  if (i < 0 || i >= Count()) IndexOutOfRange("index out of range", i, Count());
  return batches_[static_cast<size_t>(i)];
}

MultiBatch SingleBatch(EventBatchPtr batch, std::string streamID, AckFunc ack) {
  // Filled by push_back because an initializer list would copy the entry, which its move-only
  // callback forbids.
  std::vector<BatchEntry> v;
  v.push_back(BatchEntry{std::move(batch), std::move(streamID), std::move(ack)});
  return MultiBatch(std::move(v));
}

MultiBatchBuilder::MultiBatchBuilder(int64_t capacity) {
  if (capacity > 0) entries_.reserve(static_cast<size_t>(capacity));
}

void MultiBatchBuilder::Append(EventBatchPtr batch, std::string streamID, AckFunc ack) {
  entries_.push_back(BatchEntry{std::move(batch), std::move(streamID), std::move(ack)});
}

}  // namespace pivra::domain
