// What the memory queue hands to a sink worker: one flushed buffer.
//
// Thread-safety: Batches belongs to the worker that took the unit; ACK may be
// called from any thread, any number of times (only the first counts).
#pragma once

#include <memory>
#include <vector>

#include "interfaces/interfaces.h"
#include "queue/domain/ack.h"

namespace pivra::queue {

class Batch final : public interfaces::Batch {
 public:
  Batch(std::vector<domain::EventBatchPtr> events, std::shared_ptr<AckInfo> ack)
      : Events(std::move(events)), Ack(std::move(ack)) {}

  std::vector<domain::EventBatchPtr>& Batches() override { return Events; }
  // Acknowledges the unit; nothing when it carries no callbacks.
  void ACK() override;

  std::vector<domain::EventBatchPtr> Events;  // oldest first
  std::shared_ptr<AckInfo> Ack;               // null: no batch had a callback
};

}  // namespace pivra::queue
