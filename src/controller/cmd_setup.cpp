/*
 * Turns a command source's record into a pipeline that can be started again and again. The record
 * is read once, at set-up, into a closure that makes a source; a second closure calls it and wraps
 * the fresh source in a hand-over pipeline, and SetupRestartingPipeline receives that one. Both
 * closures own copies of what they need, so neither depends on the caller's record afterwards.
 */
#include "controller/cmd_setup.h"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "controller/controller.h"
#include "controller/hand_over.h"
#include "controller/restart.h"
#include "sources/cmds/cmds.h"

namespace pivra::controller {

namespace {

// Seconds as a duration, saturated rather than wrapped around.
std::chrono::nanoseconds secondsToDuration(int64_t seconds) {
  // The largest whole number of seconds that fits in int64 nanoseconds, 9223372036. An interval of
  // 10000000000 s is cut to that; unclamped, the conversion on return would overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::expected<cmdSourceMaker, Error> newCmdSourceMaker(const config::SourceCmd& record, domain::FieldsPtr fields,
                                                       domain::UpstreamLimits limits, pivralog::Logger logger) {
  std::vector<std::string> args{record.cmd};
  args.insert(args.end(), record.args.begin(), record.args.end());
  std::optional<std::map<std::string, std::string>> env;
  // Stays nullopt when the record defines no environment, which keeps that case distinct from a
  // defined but empty one.
  if (record.env.IsDefined()) env = record.env.OrZero();
  const int64_t maxBufferSize = limits.MaxEventSize;
  const std::string workingDir = record.workingDir;

  if (record.mode == "scheduled") {
    const auto interval = secondsToDuration(record.interval);
    // Any value other than "consolidateOutput", even an empty one, selects Streaming without an
    // error.
    const auto output =
        record.outputMode == "consolidateOutput" ? cmds::OutputMode::Consolidated : cmds::OutputMode::Streaming;
    return [=]() -> std::shared_ptr<adapter::LegacyLogSource> {
      return cmds::NewIntervalCmdSource(maxBufferSize, workingDir, args, fields, env, interval, output, logger);
    };
  }
  if (record.mode == "streaming") {
    return [=]() -> std::shared_ptr<adapter::LegacyLogSource> {
      return cmds::NewStreamingCmdSource(maxBufferSize, workingDir, args, fields, env, logger);
    };
  }
  return std::unexpected(Error::New("cmd mode must be 'streaming' or 'scheduled'"));
}

Error setupExecSourcePipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                              const std::shared_ptr<loopback::Manager>& /*loopbackManager*/, config::SourceCmd record,
                              const std::string& /*sourceName*/, std::shared_ptr<const PipelineBuilder> builder,
                              domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger) {
  auto newSource = newCmdSourceMaker(record, std::move(fields), limits, logger);
  // An unknown mode ends here, before anything is handed to the controller or the group.
  if (!newSource) return newSource.error();
  PipelineMaker maker = [newSource = std::move(*newSource), builder = std::move(builder), limits, logger,
                         gate = ctx.Value(kRequestGateKey)]() -> std::expected<Pipeline, Error> {
    return makeHandOverPipeline(*builder, newSource(), gate, limits.MaxBatchSize, logger);
  };
  return SetupRestartingPipeline(withoutGate(ctx), controller, group, std::move(maker), logger);
}

}  // namespace pivra::controller
