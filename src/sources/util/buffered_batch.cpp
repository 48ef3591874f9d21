/*
 * Builds batches whose events are offsets and lengths into one read buffer. Reset puts an empty
 * batch over the buffer, ScanLines fills it through the line scanner under the size limits, and
 * Result hands it out, after which another scan needs a new Reset. Views returned by Event stay
 * valid only while something keeps the buffer's owner alive, as the batch itself does.
 */
#include "sources/util/buffered_batch.h"

#include <algorithm>
#include <utility>

namespace pivra::sourceutil {

BufferedEventBatch::BufferedEventBatch(std::string_view buffer, std::shared_ptr<const void> owner,
                                       domain::Time collectedAt)
    : buffer_(buffer), owner_(std::move(owner)), collectedAt_(collectedAt) {}

domain::Event BufferedEventBatch::Event(int64_t i) const {
  if (i < 0 || i >= Count()) domain::IndexOutOfRange("BufferedEventBatch", i, Count());
  const bufferedEvent& e = Events[static_cast<size_t>(i)];
  return {buffer_.substr(e.Offset, e.Length), e.Fields};
}

BufferedEventBatchBuilder::BufferedEventBatchBuilder(LineScanner scanner,
                                                     domain::UpstreamLimits limits)
    : lineScanner_(std::move(scanner)), limits_(limits) {
  tmpBufferedEvents_.reserve(1000);
}

std::unique_ptr<BufferedEventBatchBuilder> NewBufferedEventBatchBuilder(LineScanner scanner,
                                                                         domain::UpstreamLimits limits) {
  return std::make_unique<BufferedEventBatchBuilder>(std::move(scanner), limits);
}

void BufferedEventBatchBuilder::Reset(std::string_view buffer, std::shared_ptr<const void> owner) {
  batch_ = std::make_unique<BufferedEventBatch>(buffer, std::move(owner), domain::Now());
}

uint32_t BufferedEventBatchBuilder::ScanLines(bool final, const domain::FieldsPtr& fields) {
  if (!batch_) return 0;
  const int64_t fieldsSize = domain::Size(fields);
  // The smaller positive limit wins, and zero or less sets none: 4096 with 1000 gives 1000, and so
  // does 0 with 1000.
  int64_t maxEvent = limits_.MaxEventSize > 0 ? limits_.MaxEventSize : 0;
  if (lineScanner_.MaxEventSize > 0) {
    maxEvent = maxEvent > 0 ? std::min(maxEvent, lineScanner_.MaxEventSize) : lineScanner_.MaxEventSize;
  }
  const int64_t maxBatch = limits_.MaxBatchSize;
  int64_t total = 0;
  tmpBufferedEvents_.clear();
  cuts_.clear();
  // The uncut scan lets the callback see the whole length, which cuts_ records beside the kept
  // one.
  uint32_t consumed = lineScanner_.scanUncut(
      batch_->buffer_, final, [&](uint32_t offset, uint32_t whole) {
        const uint32_t length = maxEvent > 0 ? static_cast<uint32_t>(std::min<int64_t>(whole, maxEvent)) : whole;
        int64_t cost = static_cast<int64_t>(length) + fieldsSize;
        // With a budget of 100, fields of 10 and lines of 40, two events reach exactly 100 and
        // fit; a third is refused.
        if (maxBatch > 0 && total + cost > maxBatch) return false;
        tmpBufferedEvents_.push_back({offset, length, fields.get()});
        if (length < whole) cuts_.push_back({whole, length});
        total += cost;
        return true;
      });
  batch_->Events.assign(tmpBufferedEvents_.begin(), tmpBufferedEvents_.end());
  // The events hold only raw pointers to the fields, so the batch needs its own reference.
  batch_->fields_ = fields;
  batch_->byteSize_ = total;
  tmpBufferedEvents_.clear();
  return consumed;
}

}  // namespace pivra::sourceutil
