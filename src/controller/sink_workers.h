// Sink workers: the tasks that take batches from a sink's queue, group them
// up to the sink's maximum batch size and hand each group to the sink.
//
// Every sink gets one LogSinkManager and a number of workers, each with its
// own queue consumer and its own LogSink. A worker is three tasks: a grouping
// task in the generation's task group, and a reading and a sending task on
// threads of their own that the grouping task joins before it returns. The
// reading task hands one queue batch at a time to the grouping task; the
// grouping task gathers a group while the sending task delivers the previous
// one. After a delivery the event batches are released and the queue batches
// acknowledged, unless the delivery was abandoned because the worker is
// stopping (then the queue batches stay unacknowledged).
//
// When the context of the task group ends, a worker winds down: it takes
// nothing more from its consumer, delivers every queue batch it already took
// (the one in delivery, the group being gathered, the overflow) and ends.
// With a durable queue it finishes only the delivery in flight: the queue
// sends the rest again, unacknowledged, rather than risk a late delivery
// being abandoned after the receiver took it.
// When the context it was set up with ends, it stops at once: a delivery in
// flight is abandoned. A generation ending is the first, then the second
// once the wind-down has had its time. A worker fails the task group with
// "queue consumer stopped" or "sink sender stopped" when its consumer or its
// sending task stops while neither context has ended.
//
// Thread-safety: setupSinks and createSink are called by the pipeline set-up
// on its task; the workers then run on their own. totalBatchSizes is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "controller/factories.h"
#include "domain/config/records.h"
#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "x/error.h"

namespace pivra::controller {

// A source as the loss lines name it.
struct SourceID {
  std::string name;
  std::string type;
  friend auto operator<=>(const SourceID&, const SourceID&) = default;
};

struct SetupSinkOptions {
  int64_t workers = 0;
  std::shared_ptr<diagnostics::Diagnostics> diagnostics;
  // The sink's effective limits; a worker's groups stay within MaxBatchSize
  // unless one queue batch alone exceeds it.
  domain::UpstreamLimits limits;
  // The sink's logger; each worker adds `workerID`.
  pivralog::Logger logger;
  // The generation's loopback rings.
  std::shared_ptr<loopback::Manager> loopback;
  // Told, per source, the events of a delivery that was abandoned in flight
  // when the queue is durable (it sends them again); may be empty.
  std::function<void(const std::string& sourceName, const std::string& sourceType, int64_t events)> sentAgain;
  // Under whom sentAgain counts an event, by the source that its collection
  // fields name (the one that first read it): that source when it publishes
  // into the queue itself, and for one whose events reach the queue through
  // loopback rings, the internal source that publishes them here. An event
  // of a source not in it counts under that source.
  std::map<SourceID, SourceID> sentAgainUnder;
};

// Builds the sink and starts its workers in `group`. `ctx` carries the sink's
// metrics registry (prefixed with the sink's path); the workers wind down
// when the group's context ends and stop when ctx ends. The metrics
// "workers", "sent_bytes" and "ingest_latency" are registered in it even
// when the sink cannot be built.
// Refused before anything is built or started: fewer than one worker, and a
// maximum batch size of 0 or less in the limits or in the queue's limits.
Error setupSinks(const rt::Context& ctx, rt::TaskGroup& group, const std::string& sinkName, const config::Sink& sink,
                 std::shared_ptr<interfaces::Queue> queue, SetupSinkOptions options);

// The sink manager built by the factory of the sink's type.
SinkManagerResult createSink(const rt::Context& ctx, const std::string& sinkName, const config::Sink& sink,
                             SinkFactoryOptions options);

// The byte size of every event batch of the queue batches in `a` and `b`.
int64_t totalBatchSizes(std::span<const std::unique_ptr<interfaces::Batch>> a,
                        std::span<const std::unique_ptr<interfaces::Batch>> b);

}  // namespace pivra::controller
