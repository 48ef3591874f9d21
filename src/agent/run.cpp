// The run step of Program: builds the long-lived components, applies the
// local pipelines and runs everything as one task group until the root
// context ends or a task fails.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/fleet_mode.h"
#include "agent/startup.h"
#include "controller/controller.h"
#include "controller/factories.h"
#include "controller/internal_setup.h"
#include "controller/sockets/manager.h"
#include "database/checkpointer.h"
#include "localapi/server.h"
#include "metrics/metrics.h"
#include "rt/alloc.h"
#include "rt/task_group.h"
#include "rt/tasks.h"
#include "sinks/httpsink/register.h"
#include "telemetry/agent_info.h"
#include "transforms/kubernetes/kubernetes.h"
#include "transforms/regexfilter/regexfilter.h"
#include "transforms/staticfields/staticfields.h"
#include "x/gofmt.h"

namespace pivra::agent {
namespace {

// The row of a transform type, checking the record's type before `make`
// sees it.
template <class R>
void RegisterTransform(controller::specificTransformFactoryFunc<R> make) {
  controller::RegisterTransformFactory(std::string(R::kType),
                                       controller::transformFactoryTypeAssert<R>(std::move(make)));
}

void RegisterTransforms() {
  RegisterTransform<config::TransformRegexFilter>(regexfilter::NewTransform);
  RegisterTransform<config::TransformStaticFields>(staticfields::NewTransform);
  RegisterTransform<config::TransformKubernetes>(kubernetes::NewTransform);
}

// Holds its task until the process ends, whatever its context says.
Error IgnoreCancellation(const rt::Context&) {
  rt::WaitPoint wp("a test hook that ignores cancellation");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Holds the thread that cancels until the process ends.
void BlockCancelling() {
  rt::WaitPoint wp("a test hook that blocks cancelling");
  // Tells the test when a second signal finds the hook waiting.
  std::fputs("test hook: cancelling blocked\n", stderr);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

std::pair<int, std::string> Program::Run(std::vector<xhttp::HTTPClientOption> httpOptions) {
  loader_->SetSignalHub(&hub_);
  auto mode = NewManagement(*loader_, httpOptions, staticConfig_, &hub_, logger_);
  if (!mode) {
    return {1, fmt::format("Could not start Fleet Management mode {}: {}",
                           x::Quote(staticConfig_.fleetManagement.FleetManagementMode().String()),
                           mode.error().Message())};
  }
  controller::RegisterLoopbackSinkFactory();
  RegisterTransforms();
  httpsink::RegisterSinkFactories(httpOptions);

  auto registry = metrics::NewRegistry();
  const rt::Context runCtx = metrics::WithRegistry(context_, registry);

  // The checkpoint writer ends only after the pipeline controller has ended,
  // so positions acknowledged while the pipelines drain are still written.
  auto [cpCtx, stopCheckpointer] =
      rt::WithCancel(metrics::WithRegistry(pivralog::WithLogger(rt::Context::Background(), logger_), registry));
  auto checkpointer = std::make_shared<database::Checkpointer>(database_->CheckpointsStore(), logger_);

  controller::Options opts;
  opts.checkpointer = checkpointer;
  opts.dataDirectory = DataDirectory();
  opts.registry = registry;
  opts.logger = logger_;
  // The database outlives the controller: the store is only borrowed.
  opts.identitiesStore =
      std::shared_ptr<database::IdentitiesStore>(std::shared_ptr<void>(), &database_->IdentitiesStore());
  auto pc = controller::NewPipelineController(std::move(opts));
  auto rolling = NewRollingPipelinesController(*pc, mode->fleetURL.value_or(""), logger_);
  mode->createReportsCollector(*rolling);
  Management management(*mode->configStringRunnable, logger_);
  const telemetry::DefaultMetricsProvider metricsProvider;

  Error err;
  {
    rt::TaskGroup group(runCtx);
    group.Go("checkpointer", [&checkpointer, cpCtx](rt::Context) { return checkpointer->Run(cpCtx); });
    group.Go("pipelines", [&pc, stop = stopCheckpointer](rt::Context ctx) {
      Error e = pc->Run(ctx);
      stop();
      return e;
    });
    if (localPipelineConfig_) {
      if (Error e = rolling->SetConfig(group.Context(), *localPipelineConfig_)) {
        logger_.Error().Err(e).Msg("Could not apply the configuration");
        // What failed may pass by itself (a port its predecessor still
        // holds) or once the operator mends it without touching the file.
        management.RetrySetup(*localPipelineConfig_);
      }
    }
    // An unchanged file may still name a renewed certificate.
    loader_->SetOnUnchanged(
        [&management](std::shared_ptr<const rt::JudgedFiles> judged) { management.ReloadUnchanged(std::move(judged)); });
    if (mode->metrics) {
      group.Go("older metrics", [&](rt::Context ctx) {
        // Its end, whatever the cause, ends nothing else.
        mode->metrics->Run(ctx, metricsProvider, *rolling);
        return Error();
      });
    }
    group.Go("config loop", [&](rt::Context ctx) { return management.Run(ctx, configContext_, *rolling); });
    group.Go("allocator trim", [](rt::Context ctx) {
      rt::TrimAllocator(ctx);  // ends with the group, and ends nothing else
      return Error();
    });
    if (staticConfig_.api.enabled) {
      group.Go("status API", [&](rt::Context ctx) {
        return localapi::RunServer(ctx, staticConfig_.api, DataDirectory(), registry, logger_);
      });
    }
    if (const char* v = std::getenv(kTestStuckTaskEnv); v != nullptr) {
      if (std::string_view(v) == "1") group.Go("stuck", IgnoreCancellation);
      if (std::string_view(v) == "afterdone") rt::AfterDone(context_, BlockCancelling);
    }
    err = group.Wait();
  }
  // The generation's tasks are joined before the controller goes away.
  rolling.reset();
  // What syslog listeners took in that no pipeline read (a failed set-up
  // left them unserved when the stop came) is read and counted now.
  pc->Sockets()->EndUnserved();
  stopCheckpointer();
  if (err) {
    logger_.Error().Err(err).Msg("Log collector is shutting down");
    return {1, ""};
  }
  logger_.Info().Msg("Log collector is shutting down");
  return {0, ""};
}

}  // namespace pivra::agent
