// The pipeline controller: the one owner of every running pipeline.
//
// Its loop (Run) starts the pipelines handed to it, gives each queue its
// scheduler, notices when pipelines end, keeps the published totals and the
// failed pipelines for the reports, marks the per-source meters every second
// and, once its context ends, waits for every pipeline to end and every
// hold on it (KeepServing) to be let go.
//
// A pipeline whose source is an interfaces::ActorLogSource is started with
// Start and pins no thread: its end comes back to the loop, which then calls
// the pipeline's done function itself. Any other source gets a thread of its
// own running the source's Run; that thread hands the end to the loop, waits
// until the loop has processed it and then calls the done function. Either
// way the done function runs after the loop counted the pipeline down, and it
// must not block.
//
// Threads: Run is called once, on a task of its own, and that thread owns all
// the loop's state. SubmitPipeline, Report, Drain, FatalError and the
// accessors may be called from any thread, before, during and after Run; none
// of them blocks for ever once the loop has ended (Report waits for its own
// context, see there). The destructor joins every pipeline thread still
// alive, so whoever destroys the controller must first end the contexts the
// pipelines were submitted with; it must not run while Run does.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/pipeline.h"
#include "domain/config/records.h"
#include "diagnostics/diagnostics.h"
#include "domain/fields.h"
#include "domain/report.h"
#include "interfaces/interfaces.h"
#include "metrics/registry.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "x/error.h"

namespace pivra::database {
class IdentitiesStore;
}

namespace pivra::rt {
class Executor;
}

namespace pivra::sockets {
class SocketManager;
}

namespace pivra::controller {

struct Options {
  std::shared_ptr<interfaces::Checkpointer> checkpointer;  // passed on to sources that keep positions
  std::string dataDirectory;                               // passed on to queue set-up; may be empty
  std::shared_ptr<metrics::Registry> registry;             // kept for the set-up code
  pivralog::Logger logger;
  // Where file sources keep their file IDs; may be null when no file source
  // is configured.
  std::shared_ptr<database::IdentitiesStore> identitiesStore;
  // Where file tailers run; null: the tailers' own process-wide executor.
  std::shared_ptr<rt::Executor> executor;
};

class PipelineController final : public PipelineSubmitter {
 public:
  explicit PipelineController(Options options);
  ~PipelineController() override;
  PipelineController(const PipelineController&) = delete;
  PipelineController& operator=(const PipelineController&) = delete;

  // The loop. Returns no error once ctx has ended and every started pipeline
  // has ended, or at once with a queue's fatal error (running pipelines are
  // then not waited for). Metrics go to the registry ctx carries, ticks come
  // from ctx's clock. Call it once.
  Error Run(const rt::Context& ctx);

  void SubmitPipeline(const rt::Context& ctx, Pipeline pipeline, PipelineDoneFunc onDone) override;

  // The published totals, the errors since the previous report and the
  // current diagnostics. An empty report when ctx ends first; after the loop
  // has ended nobody answers, so it waits for ctx.
  domain::PipelineReport Report(const rt::Context& ctx);

  // Waits until every pipeline submitted so far has ended and its end has
  // been processed, or the loop has ended.
  void Drain();

  // Keeps the loop serving, though its context has ended, until the last
  // copy of the token is dropped: pipelines submitted meanwhile still run.
  // A generation holds it from its set-up to its end, and a change of
  // generation across the gap between them, so that a stop coming in the
  // middle of a reload still runs the next generation's sources (they take
  // what the syslog listeners held for them) before the loop ends. Null
  // once the loop has ended.
  std::shared_ptr<void> KeepServing();

  // The callback queues are given for errors they cannot survive: ends Run
  // with `err`. Waits until the loop has taken it, or returns once the loop
  // has ended.
  void FatalError(Error err);

  // Builds one pipeline generation: every sink's limits, queue and workers,
  // every source's transform chain, base fields and pipelines, with the
  // values of ctx. When ctx or the group's context ends, or one of the
  // generation's tasks fails, the generation ends in steps (generation.h):
  // its sources are asked for nothing more, its workers finish what they
  // took (for at most kDeliveryGrace), the acknowledgements reach the
  // sources, then everything stops; a task in group lasts until then. The
  // first error is returned at once; what was started before it stays until
  // the caller cancels ctx. Called by the configuration loop, never
  // concurrently with itself.
  Error SetupPipelines(const rt::Context& ctx, rt::TaskGroup& group,
                       const std::map<std::string, config::Source>& sources,
                       const std::map<std::string, config::Sink>& sinks, const config::Settings& settings);

  // The field node "@collect.host", "@collect.id", "@collect.timezone", made
  // at construction: the tail of every source's base fields.
  const domain::FieldsPtr& HostFields() const { return hostFields_; }
  const std::shared_ptr<interfaces::Checkpointer>& Checkpointer() const { return checkpointer_; }
  const std::shared_ptr<database::IdentitiesStore>& IdentitiesStore() const { return identitiesStore_; }
  const std::shared_ptr<rt::Executor>& Executor() const { return executor_; }
  const std::shared_ptr<diagnostics::AllDiagnostics>& Diagnostics() const { return diagnostics_; }
  const std::string& DataDirectory() const { return dataDirectory_; }
  // The storage directories of the disk queues of every generation since
  // the start, as their set-up names them: file sources never read them.
  std::vector<std::string> DiskQueueDirectories() const;
  const std::shared_ptr<metrics::Registry>& Registry() const { return registry_; }
  // The bound syslog sockets, kept across generations.
  const std::shared_ptr<sockets::SocketManager>& Sockets() const { return sockets_; }

  struct State;  // shared with pipeline threads and actors' done callbacks

 private:
  const std::shared_ptr<interfaces::Checkpointer> checkpointer_;
  const std::shared_ptr<database::IdentitiesStore> identitiesStore_;
  const std::shared_ptr<rt::Executor> executor_;
  const std::string dataDirectory_;
  const std::shared_ptr<metrics::Registry> registry_;
  const pivralog::Logger logger_;
  const domain::FieldsPtr hostFields_;
  const std::shared_ptr<diagnostics::AllDiagnostics> diagnostics_;
  const std::shared_ptr<sockets::SocketManager> sockets_;
  const std::shared_ptr<State> state_;
  mutable std::mutex queueDirectoriesMu_;
  std::vector<std::string> queueDirectories_;  // guarded by queueDirectoriesMu_
};

std::unique_ptr<PipelineController> NewPipelineController(Options options);

// The host field node as the controller makes it (host name, machine
// identifier, local time zone abbreviation, read now).
domain::FieldsPtr NewHostFields();

}  // namespace pivra::controller
