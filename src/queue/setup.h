// Queue set-up: turns a sink's queue record into the running queue that sits
// between the sink's sources and its workers (memory, disk or pass-through).
//
// Thread-safety: SetupQueue is called by the pipeline set-up on its own task,
// one sink at a time; the queue it returns may be used from any thread.
// storageDirWithDefault is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "domain/config/records.h"
#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::queue {

struct SetupOptions {
  domain::UpstreamLimits limits;  // the sink's effective limits
  pivralog::Logger logger;        // carries queueName and queueType
  // Told an error the queue cannot survive (a storage task that failed).
  std::function<void(Error)> fatalError;
};

using QueueResult = std::expected<std::shared_ptr<interfaces::Queue>, Error>;

// The queue of sink `sinkName` built from `record`. Its tasks and the five
// queue metrics (registered in ctx's registry, "size_bytes" set here) live
// until ctx ends; nobody needs to close it. A full action other than exactly
// "pause" or "deleteOldest" is refused before anything is registered.
// `workers` is the sink's worker count (the disk queue reads one record ahead
// per worker); a disk queue without a storage directory lives in
// dataDirectory/queue/sinkName.
QueueResult SetupQueue(const rt::Context& ctx, const config::Queue& record, const std::string& sinkName,
                       const std::string& dataDirectory, int64_t workers, SetupOptions options);

// The configured storage directory when set; else dataDirectory/queue/sinkName,
// cleaned (relative when dataDirectory is empty).
std::string storageDirWithDefault(const config::Optional<std::string>& storageDir, const std::string& dataDirectory,
                                  const std::string& sinkName);

}  // namespace pivra::queue
