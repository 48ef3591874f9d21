// Packs events into batches that a pipeline can always take: every line is
// cut to the maximum event size, a batch is handed on before the next event
// would take it beyond the maximum batch size, and an event too large for
// even an empty batch is cut to fit (a batch above the limit would stop the
// source for good).
//
// Thread-safety: one owner.
#pragma once

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "domain/event.h"
#include "domain/fields.h"

namespace pivra::syslog {

class SplittingBatchBuilder {
 public:
  // `emit` gets every finished batch, in order.
  SplittingBatchBuilder(domain::UpstreamLimits limits, std::function<void(domain::EventBatchPtr)> emit)
      : limits_(limits), emit_(std::move(emit)) {}

  // Appends one event; the bytes of it kept (fewer than given when it had
  // to be cut).
  size_t Append(std::string_view line, const domain::FieldsPtr& fields) {
    if (limits_.MaxEventSize > 0 && static_cast<int64_t>(line.size()) > limits_.MaxEventSize) {
      line = line.substr(0, static_cast<size_t>(limits_.MaxEventSize));
    }
    const int64_t fieldBytes = domain::Size(fields);
    if (limits_.MaxBatchSize > 0) {
      if (builder_.Count() > 0 && size_ + static_cast<int64_t>(line.size()) + fieldBytes > limits_.MaxBatchSize) {
        Flush();
      }
      const int64_t room = std::max<int64_t>(0, limits_.MaxBatchSize - fieldBytes);
      if (static_cast<int64_t>(line.size()) > room) line = line.substr(0, static_cast<size_t>(room));
    }
    builder_.AppendLine(line, fields);
    size_ += static_cast<int64_t>(line.size()) + fieldBytes;
    return line.size();
  }

  int64_t Count() const { return builder_.Count(); }

  // Hands on the batch built so far, if it holds anything.
  void Flush() {
    if (builder_.Count() == 0) return;
    size_ = 0;
    emit_(builder_.Result());
  }

 private:
  domain::UpstreamLimits limits_;
  std::function<void(domain::EventBatchPtr)> emit_;
  domain::MultiEventBatchBuilder builder_;
  int64_t size_ = 0;
};

}  // namespace pivra::syslog
