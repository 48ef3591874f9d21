// Internals of the scheduler: the messages of its loop, the state the loop
// shares with the pipelines, and the pipeline (the scheduler's side of one
// source).
//
// Lifetimes: the shared `core` is held by the scheduler object and by every
// pipeline; the loop thread only borrows it, because the scheduler object
// joins the loop before it lets go of the core. Messages carry strong
// pipeline handles; the loop drops every one of them (and its own) when it
// ends, so no pipeline and core keep each other alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "domain/pipeline_state.h"
#include "domain/undelivered.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"

namespace pivra::schedulerone::detail {

class pipeline;
using PipelinePtr = std::shared_ptr<pipeline>;

struct msgNewPipeline {
  PipelinePtr p;
};
struct msgDataAvailable {
  PipelinePtr p;
  int64_t n;
};
struct msgDataSubmit {
  PipelinePtr p;
  int64_t remainingData;
};
struct msgPipelineDone {
  PipelinePtr pipeline;
  rt::OneShot<bool> resp;
};
struct msgTick {};
// The queue's free space grew on its own (its workers gave back what they
// took). At most one is queued at a time.
struct msgFreed {};

using Message = std::variant<msgNewPipeline, msgDataAvailable, msgDataSubmit, msgPipelineDone, msgTick, msgFreed>;

struct core {
  core(const rt::Context& parent, std::shared_ptr<interfaces::Queue> q, pivralog::Logger l);
  ~core();  // the thread must have been joined

  // Joins the loop thread if it was started and is not the caller.
  void Join();

  const std::shared_ptr<interfaces::Queue> queue;
  const pivralog::Logger logger;
  const bool discardsOnFull;
  // The loop's context: the scheduler's, cancelled also by the destructor.
  rt::Context ctx;
  rt::CancelFunc cancel;
  // Unbounded, so no sender ever waits for the loop; closed when the loop
  // ends, so every send fails at once from then on.
  rt::Mailbox<Message> mailbox;
  // Set while a msgFreed is queued: acknowledgements come one per unit, and
  // a burst of them needs only one pass.
  std::atomic<bool> freedQueued{false};

  std::mutex joinMu;
  std::thread thread;  // guarded by joinMu
};

class pipeline final : public interfaces::SchedulerPipeline,
                       public interfaces::LogSourceNotifier,
                       public interfaces::ProduceHandle,
                       public std::enable_shared_from_this<pipeline> {
 public:
  pipeline(std::shared_ptr<core> s, std::string sourceName, std::string sourceType,
           std::shared_ptr<interfaces::LogSource> source, std::shared_ptr<interfaces::Transform> transform,
           std::shared_ptr<domain::ActivePipelinePublished> published,
           std::shared_ptr<domain::UndeliveredEvents> undelivered);

  bool Done() override;
  interfaces::LogSourceNotifier& Notifier() override { return *this; }
  void DataAvailable(const rt::Context& ctx, int64_t bytes) override;
  bool Submit(const rt::Context& ctx, domain::MultiBatch batches, int64_t stillHeld) override;
  bool Ready(const rt::Context& ctx, const std::string& streamID, const domain::EventBatch& batch,
             std::function<void()> ready) override;
  // On the loop thread, within the source's Produce.
  void Decline() override { declined = true; }

  const std::string sourceName;
  const std::string sourceType;
  const std::shared_ptr<interfaces::LogSource> source;

  // Owned by the loop thread.
  bool registered = false;
  int64_t dataAvailable = 0;  // what the source last said it holds
  int64_t dataRequested = 0;  // budget of the unanswered request, 0 if none
  uint64_t lastRequested = 0; // sequence number of the latest request; 0: never
  bool declined = false;      // the source declined the request being made

 private:
  struct producer {
    std::shared_ptr<interfaces::Producer> queueProducer;
    std::shared_ptr<domain::UndeliveredEvents::Stream> undelivered;  // null without an account
    std::unique_ptr<domain::TransformPipelineState> transformState;  // null without a transform
  };
  producer& producerFor(const std::string& streamID);

  const std::shared_ptr<core> s_;
  const std::shared_ptr<interfaces::Transform> transform_;
  const std::shared_ptr<domain::ActivePipelinePublished> published_;
  const std::shared_ptr<domain::UndeliveredEvents> undelivered_;
  // Touched only by Submit and Ready, whose calls come from one task at a
  // time.
  std::unordered_map<std::string, producer> producers_;
};

// Runs the loop of `c` on the calling thread until the last pipeline is done
// or the loop's context ends; closes and drains the mailbox on the way out.
void RunLoop(core& c);

}  // namespace pivra::schedulerone::detail
