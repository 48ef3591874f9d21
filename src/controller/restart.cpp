#include "controller/restart.h"

#include <memory>
#include <utility>

#include "rt/mailbox.h"

namespace pivra::controller {

namespace {

// Waits for the end of each pipeline, then makes and submits the next one
// after the delay.
Error restartLoop(const rt::Context& genCtx, const rt::Context& taskCtx, PipelineSubmitter& submitter,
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
  Error result;
  for (;;) {
    // Failed or finished alike: the pipeline is made again.
    if (!ends->Receive(ctx)) break;
    logger.Debug()
        .Str("sourceType", last.SourceType)
        .Str("sourceName", last.SourceName)
        .Str("sourceIdentifier", last.SourceIdentifier)
        .Dur("delay", kRestartDelay)
        .Msg("Restarting pipeline after delay.");
    if (rt::SleepFor(ctx, kRestartDelay)) break;
    std::expected<Pipeline, Error> next = maker();
    if (!next) {
      result = next.error();
      break;
    }
    last = NewPipelineKey(*next);
    submit(std::move(*next));
  }
  ends->Close();
  link.Stop();
  cancel();
  return result;
}

}  // namespace

Error SetupRestartingPipeline(const rt::Context& ctx, PipelineSubmitter& submitter, rt::TaskGroup& group,
                              PipelineMaker maker, pivralog::Logger logger) {
  std::expected<Pipeline, Error> first = maker();
  if (!first) return first.error();
  group.Go("restart", [ctx, &submitter, maker = std::move(maker), logger = std::move(logger),
                       first = std::move(*first)](rt::Context taskCtx) mutable -> Error {
    return restartLoop(ctx, taskCtx, submitter, maker, logger, std::move(first));
  });
  return {};
}

}  // namespace pivra::controller
