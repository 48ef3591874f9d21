// The telemetry pipeline of the newest metric format: event lists become
// JSON records in the byte ring (ring.h), and the ring is sent in batches,
// at most one at a time, through a Sender.
//
// A list that finds the ring empty and nothing in flight arms a one-second
// batch timer (from the context's clock); when it fires, everything in the
// ring goes out as one batch. Lists that arrive while a batch is in flight
// wait in the ring; the reply arms the timer again, so a new batch starts at
// least one second after the previous one ended. A failed batch is logged
// ("Could not send metrics") and not sent again.
//
// Tasks: the pipeline task (owns the ring, the timer and the in-flight flag)
// and the send loop task (calls the Sender). Both end with the context the
// pipeline was made with, or with Stop; the destructor stops and joins them.
//
// Thread-safety: Handle may be called from any thread and never blocks;
// Stop and the destructor belong to the owner.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/mailbox.h"
#include "rt/task_group.h"
#include "telemetry/collector.h"

namespace pivra::telemetry {

// Event lists that may wait for the pipeline task; more are dropped.
inline constexpr size_t kPipelineListSlots = 16;

// The task that performs one batch's request at a time.
class SendLoop {
 public:
  using OnDone = std::function<void(Error)>;

  // Starts the loop in `group`; it ends with the group's context.
  SendLoop(rt::TaskGroup& group, std::shared_ptr<Sender> sender);

  // Hands one batch to the loop, waiting until it is taken or ctx ends
  // (false: the request was abandoned). `records` must stay valid until
  // onDone is called with the Sender's outcome.
  bool Send(const rt::Context& ctx, std::vector<std::string_view> records, OnDone onDone);

 private:
  struct Request {
    rt::Context ctx;
    std::vector<std::string_view> records;
    OnDone onDone;
  };
  // One slot: the pipeline has at most one batch in flight.
  std::shared_ptr<rt::Mailbox<Request>> requests_ = std::make_shared<rt::Mailbox<Request>>(1);
};

class Pipeline final : public interfaces::MetricsHandler {
 public:
  // Starts the pipeline task and the send loop; ringSize is for tests.
  Pipeline(const rt::Context& ctx, std::shared_ptr<Sender> sender, pivralog::Logger logger,
           size_t ringSize = 0);
  ~Pipeline() override;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Hands the list over without waiting; dropped when kPipelineListSlots
  // lists are waiting already, or once the pipeline has ended.
  void Handle(std::vector<std::shared_ptr<interfaces::MetricEvent>> events) override;

  // Ends both tasks and waits for them; records still queued are dropped.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  rt::CancelFunc cancel_;
  std::unique_ptr<rt::TaskGroup> group_;
};

}  // namespace pivra::telemetry
