// BufferedEventBatch: a batch whose events are stretches of one read buffer
// it holds, so lines are never copied. BufferedEventBatchBuilder runs a
// LineScanner over such a buffer and keeps events while the batch stays
// within its byte budget.
//
// Use per chunk: Reset, ScanLines, Result. The bytes after the consumed
// count stay with the caller for the next chunk.
//
// Thread-safety: a builder belongs to one reader. A finished batch is
// immutable and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "sources/util/line_scanner.h"

namespace pivra::sourceutil {

struct bufferedEvent {
  uint32_t Offset = 0;
  uint32_t Length = 0;
  const domain::Fields* Fields = nullptr;
};

class BufferedEventBatch final : public domain::EventBatch {
 public:
  // A batch with no events over `buffer`, which `owner` keeps alive.
  BufferedEventBatch(std::string_view buffer, std::shared_ptr<const void> owner,
                     domain::Time collectedAt);

  domain::Event Event(int64_t i) const override;
  domain::EventBatchInfo Info() const override { return {Count(), collectedAt_}; }
  int64_t Count() const override { return static_cast<int64_t>(Events.size()); }
  int64_t ByteSize() const override { return byteSize_; }

  // The whole buffer the events point into.
  std::string_view Buffer() const { return buffer_; }

  std::vector<bufferedEvent> Events;

 private:
  friend class BufferedEventBatchBuilder;

  std::string_view buffer_;
  std::shared_ptr<const void> owner_;
  domain::FieldsPtr fields_;  // the one chain every event points to
  domain::Time collectedAt_;
  int64_t byteSize_ = 0;
};

class BufferedEventBatchBuilder {
 public:
  BufferedEventBatchBuilder(LineScanner scanner, domain::UpstreamLimits limits);

  // Starts a new batch, collected now, over `buffer` (kept alive by `owner`).
  void Reset(std::string_view buffer, std::shared_ptr<const void> owner);
  // Scans the current batch's buffer into its events; the bytes consumed
  // (0 without a current batch). Each event is cut to the scanner's and the
  // limits' MaxEventSize and counts its length plus the size of `fields`;
  // the first event that would take the batch over MaxBatchSize ends the
  // scan.
  uint32_t ScanLines(bool final, const domain::FieldsPtr& fields);
  // The current batch (null when there is none); the builder then has none.
  std::unique_ptr<BufferedEventBatch> Result() { return std::move(batch_); }
  // The events of the last scan that were cut: each one's whole length and
  // what was kept of it.
  struct Cut {
    uint32_t length, kept;
  };
  const std::vector<Cut>& Cuts() const { return cuts_; }

 private:
  std::unique_ptr<BufferedEventBatch> batch_;
  LineScanner lineScanner_;
  domain::UpstreamLimits limits_;
  std::vector<bufferedEvent> tmpBufferedEvents_;
  std::vector<Cut> cuts_;
};

std::unique_ptr<BufferedEventBatchBuilder> NewBufferedEventBatchBuilder(LineScanner scanner,
                                                                         domain::UpstreamLimits limits);

}  // namespace pivra::sourceutil
