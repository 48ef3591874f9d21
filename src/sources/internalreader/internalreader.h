// The source of type "internal": feeds its pipeline with the batches that
// another pipeline delivered to a loopback sink, read through a reader of
// that sink's ring, until the ring ends. The batches go on unchanged (the source adds no fields)
// and without acknowledgement callbacks: nothing is checkpointed, and what
// the ring held before the source was built is not delivered to it.
//
// A push-style source: the controller wraps it in the adapter.
//
// Threads: NewSource on the set-up's or the restart task; Run on the
// adapter's source task, once.
#pragma once

#include <expected>
#include <memory>

#include "domain/config/records.h"
#include "domain/event.h"
#include "loopback/ring.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/adapter/adapter.h"
#include "x/error.h"

namespace pivra::internalreader {

class Source final : public adapter::LegacyLogSource {
 public:
  Source(domain::UpstreamLimits limits, std::unique_ptr<loopback::Reader> ring)
      : limits_(limits), ring_(std::move(ring)) {}

  // Hands every batch read to one receiver until ctx ends or the ring ends
  // and is read to its end: no error then, or when ctx was cancelled; ctx's
  // error otherwise (a deadline). The reader is closed on every way out.
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override;

  domain::UpstreamLimits Limits() const { return limits_; }

 private:
  const domain::UpstreamLimits limits_;  // the pipeline's; reading does not use them
  const std::unique_ptr<loopback::Reader> ring_;
};

// Takes a reader of the loopback ring named by `from`, a primary one when
// `priority` is "primary", else a secondary one; the manager's error ("sink
// not registered") as it comes. What the reader loses in the ring is
// counted in `lost` (may be null).
std::expected<std::shared_ptr<Source>, Error> NewSource(const std::shared_ptr<loopback::Manager>& manager,
                                                        domain::UpstreamLimits limits,
                                                        const config::SourceInternal& cfg, pivralog::Logger logger,
                                                        std::shared_ptr<domain::UndeliveredEvents> lost = nullptr);

}  // namespace pivra::internalreader
