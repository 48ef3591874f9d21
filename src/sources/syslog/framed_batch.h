// Event batches of a stream connection, built with one copy of the bytes.
//
// FrameBatcher collects the events of one batch as views into the
// connection's read buffer, under the pipeline's limits: an event is cut to
// MaxEventSize, and one that would take the batch beyond MaxBatchSize is
// refused (the caller starts the next batch with it), unless the batch is
// empty: then it is cut to fit, as a batch above the limit could never be
// handed on (to nothing at all when the fields alone take more than the
// limit: the batch then holds that one empty event). Result copies the
// events out of the read buffer into one block that the batch owns. Events
// that follow each other with only a few bytes between them (a trailer, a
// length prefix) are copied in one piece with those bytes, so a batch of
// many short lines costs a few large copies rather than one per line; a
// gap is only copied when it is no longer than the event after it, so the
// block stays within twice the events' bytes.
//
// Every event of a batch shares one field chain.
//
// A busy connection's batches are the bytes of one read each: their blocks
// come from a small process-wide pool, which takes them back when their
// batch is released. (Freed to the allocator, blocks of that size are often
// handed back to the system and faulted in again for the next batch.)
//
// Thread-safety: one owner. The views must stay valid until Result. Batches
// may be released on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"

namespace pivra::syslog {

// The most bytes a connection reader takes in at a time.
inline constexpr size_t kReadStep = 256 << 10;

class FrameBatcher {
 public:
  enum class Added {
    Whole,    // appended as given (perhaps cut to MaxEventSize)
    Cut,      // appended, cut to fit an empty batch
    Refused,  // the batch is full: nothing appended
  };

  // `fields` is the chain of every event; `expectedEvents` is a first guess
  // of their number.
  FrameBatcher(domain::UpstreamLimits limits, domain::FieldsPtr fields, size_t expectedEvents);

  Added Append(std::string_view line);

  int64_t Count() const { return static_cast<int64_t>(events_.size()); }
  // The length of every appended event as the batch holds it, in order.
  const std::vector<int64_t>& Lengths() const { return lengths_; }

  // The batch, collected at `collectedAt`, holding a copy of the events.
  // Called once: a batcher builds one batch.
  domain::EventBatchPtr Result(domain::Time collectedAt) &&;

 private:
  domain::UpstreamLimits limits_;
  domain::FieldsPtr fields_;
  int64_t fieldBytes_;
  int64_t batchBytes_ = 0;
  std::vector<std::string_view> events_;
  std::vector<int64_t> lengths_;
};

}  // namespace pivra::syslog
