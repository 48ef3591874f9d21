#include "controller/restart.h"

#include <memory>
#include <utility>

#include "rt/mailbox.h"

namespace pivra::controller {

namespace {

// Waits for the end of each pipeline, then makes and submits the next one
// after the delay.
void restartLoop(const rt::Context& genCtx, const rt::Context& taskCtx, PipelineSubmitter& submitter,
                  PipelineMaker& maker, const pivralog::Logger& logger, Pipeline first) {
  // The generation's context (with its clock and values), also ended when
  // the task group is: a failing sibling task must end this one too.
  auto [ctx, cancel] = rt::WithCancel(genCtx);
  rt::AfterDoneHandle link = rt::AfterDone(taskCtx, cancel);

  // Unbounded, so a done function never waits for this task; once the task
  // has ended the mailbox is closed and the report is dropped.
  auto ends = std::make_shared<rt::Mailbox<Error>>();
  auto submit = [&](Pipeline p) {
    submitter.SubmitPipeline(ctx, std::move(p),
                             [ends](Error err) { ends->Send(rt::Context::Background(), std::move(err)); });
  };

  PipelineKey last = NewPipelineKey(first);
  submit(std::move(first));
  for (;;) {
    // Failed or finished alike: the pipeline is made again.
    if (!ends->Receive(ctx)) break;
    logger.Debug()
        .Str("sourceType", last.SourceType)
        .Str("sourceName", last.SourceName)
        .Str("sourceIdentifier", last.SourceIdentifier)
        .Dur("delay", kRestartDelay)
        .Msg("Restarting pipeline after delay.");
    std::expected<Pipeline, Error> next = std::unexpected(Error());
    while (!rt::SleepFor(ctx, kRestartDelay)) {
      next = maker();
      if (next) break;
      LogSourceStartFailed(logger, next.error());
    }
    if (!next) break;
    last = NewPipelineKey(*next);
    submit(std::move(*next));
  }
  ends->Close();
  link.Stop();
  cancel();
}

}  // namespace

void LogSourceStartFailed(const pivralog::Logger& logger, const Error& err) {
  logger.Error().Err(err).Dur("delay", kRestartDelay).Msg("Could not start source; retrying after delay.");
}

Error SetupRestartingPipeline(const rt::Context& ctx, PipelineSubmitter& submitter, rt::TaskGroup& group,
                              PipelineMaker maker, pivralog::Logger logger) {
  std::expected<Pipeline, Error> first = maker();
  if (!first) return first.error();
  group.Go("restart", [ctx, &submitter, maker = std::move(maker), logger = std::move(logger),
                       first = std::move(*first)](rt::Context taskCtx) mutable -> Error {
    restartLoop(ctx, taskCtx, submitter, maker, logger, std::move(first));
    return {};
  });
  return {};
}

}  // namespace pivra::controller
