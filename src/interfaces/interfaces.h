// The contracts by which the parts of a pipeline meet.
//
// One batch travels like this: a source announces the bytes it holds
// (LogSourceNotifier::DataAvailable); the scheduler of the destination queue
// asks it for at most a budget (LogSource::Produce); the source answers with
// exactly one ProduceHandle::Submit, whose batches run through the
// pipeline's Transform and are published into the queue (Producer::Publish);
// a sink worker takes a Batch (Consumer::Get), delivers its event batches
// (LogSink::Receive), releases them and acknowledges the Batch (ACK); the
// queue then calls the acknowledgement callbacks, cumulatively and in
// publish order per producer, and a source that keeps read positions records
// them with Checkpointer::Update.
//
// Every byte amount is the BatchSize measure (line bytes plus visible field
// keys and values). Ownership of batches moves with EventBatchPtr: a batch
// given to Submit, Publish, a Transform or a BatchReceiver belongs to the
// callee from then on, taken or not (a refused batch is released by the
// callee), so nothing is released twice.
//
// Threads: the scheduler's task calls Produce, GetFreespace, Limits and ID;
// a source's own tasks call DataAvailable and Submit (and, through Submit,
// the transforms and Publish); the controller's loop calls NewPipeline and
// Done; in a sink worker one task calls Get and another Receive and ACK.
// Acknowledgement callbacks must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/batches.h"
#include "domain/event.h"
#include "domain/pipeline_state.h"
#include "rt/context.h"
#include "x/error.h"
#include "x/not_sent.h"

namespace pivra::domain {
class UndeliveredEvents;
}  // namespace pivra::domain

namespace pivra::interfaces {

using domain::AckFunc;
using domain::EventBatchPtr;

class LogSourceNotifier {
 public:
  virtual ~LogSourceNotifier() = default;
  // The total bytes the source holds (not an increment). Called when the
  // source goes from holding nothing to holding data, only while it runs.
  // Never waits for the scheduler's loop to act on it.
  virtual void DataAvailable(const rt::Context& ctx, int64_t bytes) = 0;
};

class ProduceHandle {
 public:
  virtual ~ProduceHandle() = default;
  // Publishes each entry's batch (through the pipeline's transform) with its
  // callback, then reports the bytes still held. False as soon as a publish
  // fails (context or queue ended): that batch and the later ones are
  // released unpublished, and nothing is reported. An empty list publishes
  // nothing and only reports. Called from the source's task while it runs;
  // may block for as long as the transforms and the queue do.
  virtual bool Submit(const rt::Context& ctx, domain::MultiBatch batches, int64_t stillHeld) = 0;
  // Whether a Submit of `batch` for stream `streamID` would go through the
  // pipeline's transforms without waiting (Transform::Ready). When not,
  // `ready` is called once, from any thread, when it would: a source on a
  // shared thread holds the batch until then instead of blocking in
  // Submit. From the source's task, before the Submit.
  virtual bool Ready(const rt::Context& /*ctx*/, const std::string& /*streamID*/,
                     const domain::EventBatch& /*batch*/, std::function<void()> /*ready*/) {
    return true;
  }
  // Called from within Produce only, instead of a later Submit: the source
  // takes no more requests. The budget does not count as asked for, and the
  // source is asked again only once it reports new data.
  virtual void Decline() {}
};

// A pull-style source.
class LogSource {
 public:
  virtual ~LogSource() = default;
  // A request for at most `budget` bytes, answered later by exactly one
  // Submit on `handle` from the source's own task. Must return at once
  // without calling into the scheduler; once Run has returned it does
  // nothing. The handle stays valid until the pipeline is done.
  virtual void Produce(int64_t budget, std::shared_ptr<ProduceHandle> handle) = 0;
  // Reads until there is nothing more to read, it fails, or ctx ends. No
  // error, or an end-of-source signal, is a normal end.
  virtual Error Run(const rt::Context& ctx, LogSourceNotifier& notifier) = 0;
};

// A pull-style source that runs as an actor on a shared executor instead of
// pinning a thread: Start returns at once and `done` is called exactly once,
// from any thread, with what Run would have returned. The notifier stays
// valid until then.
class ActorLogSource : public LogSource {
 public:
  using DoneFunc = std::move_only_function<void(Error)>;
  virtual void Start(const rt::Context& ctx, LogSourceNotifier& notifier, DoneFunc done) = 0;
  // The blocking form: Start, then wait for done.
  Error Run(const rt::Context& ctx, LogSourceNotifier& notifier) override;
};

class Transform {
 public:
  virtual ~Transform() = default;
  // Maps a batch to a batch (the same one, a view of it or a new one); it
  // owns what it is given and never returns null (an empty batch when no
  // event is left). `state` is the stream's scratch state. May block.
  virtual EventBatchPtr Apply(const rt::Context& ctx, domain::TransformPipelineState& state,
                              EventBatchPtr batch) = 0;
  // Whether Apply would map `batch` as well now as after waiting for
  // something outside (the metadata a stream's first batch waits for).
  // When not, returns false and calls `ready` once, from any thread, once
  // it would (at the latest when the transform's bound on that wait ends),
  // so that the caller can hand the batch on then rather than hold its
  // thread. Called from the stream's own task, like Apply.
  virtual bool Ready(const rt::Context& /*ctx*/, domain::TransformPipelineState& /*state*/,
                     const domain::EventBatch& /*batch*/, std::function<void()> /*ready*/) {
    return true;
  }
};

// Any function of that shape is a Transform.
class TransformFunc final : public Transform {
 public:
  using Fn = std::function<EventBatchPtr(const rt::Context&, domain::TransformPipelineState&, EventBatchPtr)>;
  explicit TransformFunc(Fn fn) : fn_(std::move(fn)) {}
  EventBatchPtr Apply(const rt::Context& ctx, domain::TransformPipelineState& state, EventBatchPtr batch) override {
    return fn_(ctx, state, std::move(batch));
  }

 private:
  Fn fn_;
};

class Producer {
 public:
  virtual ~Producer() = default;
  // True: the queue took the batch and calls `ack` (may be empty) once it is
  // done, cumulatively. False: ctx or the queue ended; the batch was
  // released and `ack` will never be called.
  virtual bool Publish(const rt::Context& ctx, EventBatchPtr batch, AckFunc ack) = 0;
};

// What a sink worker takes from a queue.
class Batch {
 public:
  virtual ~Batch() = default;
  // The unit's event batches, oldest first; the worker moves them out.
  virtual std::vector<EventBatchPtr>& Batches() = 0;
  // Called once the worker is done with the unit (delivered, or dropped
  // after a final error), never after an abandoned delivery. Calling it
  // again does nothing.
  virtual void ACK() = 0;
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Waits for the next unit; null when ctx ended or the queue stopped.
  virtual std::unique_ptr<Batch> Get(const rt::Context& ctx) = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  // The name of the sink the queue feeds.
  virtual const std::string& ID() const = 0;
  virtual domain::UpstreamLimits Limits() const = 0;
  // Bytes the queue can take now; may be zero or negative.
  virtual int64_t GetFreespace() const = 0;
  // True when a full queue drops its oldest data instead of holding back.
  virtual bool DiscardsOnFull() const = 0;
  // True when what the queue has taken survives a restart of the agent.
  virtual bool Durable() const { return false; }
  // A new producer (one per stream).
  virtual std::shared_ptr<interfaces::Producer> Producer() = 0;
  // The consumer of one sink worker.
  virtual std::shared_ptr<interfaces::Consumer> Consumer() = 0;

  // Registers `wake` for as long as the returned handle lives. It is called,
  // from any thread, whenever free space grows other than by a publish: when
  // what the workers took is acknowledged or given up. It must not block,
  // and may run many times in a row; it never runs once the handle is gone.
  // Null (the default): this queue's free space never grows on its own.
  virtual std::shared_ptr<void> OnFreespace(std::function<void()> wake) {
    (void)wake;
    return nullptr;
  }
  // Waits until the callbacks of every batch whose unit was acknowledged so
  // far (and of every earlier one) have run, or ctx ends. The default: the
  // callbacks already run within ACK.
  virtual void WaitAcknowledged(const rt::Context& ctx) { (void)ctx; }

  // For a queue that keeps nothing across a stop, at the end of its
  // generation: from now on it hands out what it takes at once, without
  // waiting for a flush, and this waits until its consumers took all it
  // holds. True once it holds nothing; false when ctx ends first. The
  // default: a queue that holds nothing of its own.
  virtual bool Drain(const rt::Context& ctx) {
    (void)ctx;
    return true;
  }
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Delivers the batches (the caller keeps and afterwards releases them).
  // An error that is, or wraps, rt::ErrCanceled means the delivery was
  // abandoned, and that its batches may have arrived unless it also wraps
  // a NotSentError; any other error means the data was not delivered. A
  // delivery made in parts that ended apart says so with a PartsError.
  virtual Error Receive(const rt::Context& ctx, std::span<const EventBatchPtr> batches) = 0;
};

// The error of a delivery that the sink made in parts (a group split for a
// receiver that found it too large), some of which may have ended otherwise
// than the whole: each part, in the order of the group's events, with its
// number of events and its error (none when it was delivered), read as the
// error of a whole delivery is. The text is every failed part's, and the
// chain a cancellation if a part was abandoned: what became of the events,
// only the parts say.
class PartsError : public WrappedError {
 public:
  struct Part {
    int64_t events = 0;
    Error err;
  };
  PartsError(const Error& whole, std::vector<Part> parts)
      : WrappedError(whole.Message(), whole.Node()), parts_(std::move(parts)) {}
  const std::vector<Part>& Parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

class LogSinkManager {
 public:
  virtual ~LogSinkManager() = default;
  virtual Error NewWorker(std::unique_ptr<LogSink>& out) = 0;
};

class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  // The stored position (the zero position when none); pending updates are
  // not seen.
  virtual domain::Position Get(const domain::CheckpointKey& key) = 0;
  // Waits until every update queued before it is written, or the writer ended.
  virtual void Sync() = 0;
  // Sync without waiting: `done` runs once that point is reached, on
  // whichever thread gets there (possibly this one, before it returns); it
  // must be short and must not block. For actors, which must not hold an
  // executor thread through a flush window.
  virtual void SyncAsync(std::move_only_function<void()> done) {
    Sync();
    done();
  }
  // Queues the key's new position; waits only while the writer's queue is
  // full; gives up once the writer has ended. Callable from any task.
  virtual void Update(const domain::CheckpointKey& key, const domain::Position& pos) = 0;
};

// The push entry of a push-style source: offers one batch with its callback
// and waits until it is taken (true) or ctx ends (false; the batch is then
// released). Each receiver is one stream. Safe from several threads.
using BatchReceiver = std::function<bool(const rt::Context&, EventBatchPtr, AckFunc)>;
// A new receiver (the next stream) on every call.
using BatchReceiverFactory = std::function<BatchReceiver()>;

class MetricEvent {
 public:
  virtual ~MetricEvent() = default;
  virtual std::string Kind() const = 0;
  // One JSON object that carries a "kind" key.
  virtual std::string ToJSON() const = 0;
};

class MetricsHandler {
 public:
  virtual ~MetricsHandler() = default;
  // Must not block its caller.
  virtual void Handle(std::vector<std::shared_ptr<MetricEvent>> events) = 0;
};

// The scheduler's side of one pipeline.
class SchedulerPipeline {
 public:
  virtual ~SchedulerPipeline() = default;
  // Called once, after the source's Run returned: leaves the scheduler and
  // frees the budget of an unanswered request. True when the scheduler is
  // left without pipelines and has stopped (or had stopped before).
  virtual bool Done() = 0;
  // What the source's Run is given; lives as long as this pipeline.
  virtual LogSourceNotifier& Notifier() = 0;
};

// The scheduler of one queue.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Registers a pipeline (unregistered when the scheduler has stopped).
  // `published` (may be null) is raised by Submit; `transform` may be null.
  // `undelivered` (may be null) tracks what Submit publishes until the queue
  // acknowledges it, and counts what it could not publish.
  virtual std::shared_ptr<SchedulerPipeline> NewPipeline(
      std::string sourceName, std::string sourceType, std::shared_ptr<LogSource> source,
      std::shared_ptr<Transform> transform, std::shared_ptr<domain::ActivePipelinePublished> published,
      std::shared_ptr<domain::UndeliveredEvents> undelivered = nullptr) = 0;
};

}  // namespace pivra::interfaces
