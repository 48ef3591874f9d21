// What the memory queue hands to a sink worker: one flushed buffer.
//
// Thread-safety: Batches belongs to the worker that took the unit; ACK may be
// called from any thread, any number of times (only the first counts).
// The release hook runs once: at the first ACK, or when a unit that was
// never acknowledged is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "interfaces/interfaces.h"
#include "queue/domain/ack.h"

namespace pivra::queue {

class Batch final : public interfaces::Batch {
 public:
  Batch(std::vector<domain::EventBatchPtr> events, std::shared_ptr<AckInfo> ack,
        std::function<void()> release = {})
      : Events(std::move(events)), Ack(std::move(ack)), release_(std::move(release)) {}
  ~Batch() override;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  std::vector<domain::EventBatchPtr>& Batches() override { return Events; }
  // Acknowledges the unit; nothing when it carries no callbacks.
  void ACK() override;

  std::vector<domain::EventBatchPtr> Events;  // oldest first
  std::shared_ptr<AckInfo> Ack;               // null: no batch had a callback

 private:
  void releaseOnce();

  std::function<void()> release_;
  std::atomic<bool> released_{false};
};

}  // namespace pivra::queue
