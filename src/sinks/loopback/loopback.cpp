/*
 * Registers a name with the loopback manager to obtain a ring, then hands that same ring to each
 * worker made, so whatever a worker receives goes into it batch by batch, in the order given.
 */
#include "sinks/loopback/loopback.h"

#include <algorithm>
#include <span>
#include <utility>

#include "domain/views.h"

namespace pivra::loopbacksink {

namespace {

// Writes each received batch into the ring as a compacted copy; the worker
// releases what it received.
class sink final : public interfaces::LogSink {
 public:
  sink(std::shared_ptr<loopback::Ring> ring, pivralog::Logger logger)
      : ring_(std::move(ring)), logger_(std::move(logger)) {}

  Error Receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches) override {
    logger_.Trace()
        .Int("batches", static_cast<int64_t>(batches.size()))
        .Int("size", domain::BatchSize(batches))
        .Msg("Received batches");
    for (const auto& b : batches) {
      // A null entry is skipped, though the trace line has counted it: three entries with one null
      // log 3 and write 2.
      if (!b) continue;
      // Room for the lines only: the copy shares the events' field chains.
      int64_t lines = 0;
      for (int64_t i = 0; i < b->Count(); i++) lines += static_cast<int64_t>(b->Event(i).line.size());
      // Lines of 3 and 5 bytes ask for 8; a batch with no events or only empty lines sums to 0 and
      // asks for 1, so the size passed is never zero.
      ring_->Write(ctx, domain::CompactCopy(*b, std::max<int64_t>(lines, 1)));
    }
    return {};
  }

 private:
  const std::shared_ptr<loopback::Ring> ring_;
  const pivralog::Logger logger_;
};

}  // namespace

Error SinkManager::NewWorker(std::unique_ptr<interfaces::LogSink>& out) {
  out = std::make_unique<sink>(ring_, logger_);
  return {};
}

std::expected<std::shared_ptr<SinkManager>, Error> NewSink(const std::string& sinkName,
                                                           const std::shared_ptr<loopback::Manager>& manager,
                                                           pivralog::Logger logger) {
  logger.Debug().Msg("New loopback sink");
  // Must come before Register, which is called through this pointer.
  if (!manager) return std::unexpected(loopback::ErrSinkNotRegistered);
  auto ring = manager->Register(sinkName);
  if (!ring) return std::unexpected(ring.error());
  return std::make_shared<SinkManager>(std::move(*ring), std::move(logger));
}

}  // namespace pivra::loopbacksink
