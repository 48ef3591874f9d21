// The loopback sink: delivers nowhere, but writes a compacted copy of every
// batch it receives into its ring (loopback/ring.h), from which the internal
// sources of the same generation read it again.
//
// Thread-safety: NewSink runs on the set-up; each worker is used by the
// sink's single worker task, the ring's only writer.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "interfaces/interfaces.h"
#include "loopback/ring.h"
#include "pivralog/logger.h"
#include "x/error.h"

namespace pivra::loopbacksink {

// The sink of one loopback sink name: every worker writes into its ring.
class SinkManager final : public interfaces::LogSinkManager {
 public:
  SinkManager(std::shared_ptr<loopback::Ring> ring, pivralog::Logger logger)
      : ring_(std::move(ring)), logger_(std::move(logger)) {}
  Error NewWorker(std::unique_ptr<interfaces::LogSink>& out) override;

 private:
  const std::shared_ptr<loopback::Ring> ring_;
  const pivralog::Logger logger_;
};

// The sink factory of type "loopback": registers `sinkName` with `manager`
// (loopback::ErrSinkNotRegistered without one, the manager's error as it
// comes).
std::expected<std::shared_ptr<SinkManager>, Error> NewSink(const std::string& sinkName,
                                                           const std::shared_ptr<loopback::Manager>& manager,
                                                           pivralog::Logger logger);

}  // namespace pivra::loopbacksink
