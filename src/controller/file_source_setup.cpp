// setupFilePipeline lives apart from the manager so that the manager can be
// built and tested without the discovery and the tailers.
#include <memory>
#include <utility>

#include "controller/controller.h"
#include "controller/file_source.h"
#include "database/identities.h"
#include "metrics/metrics.h"
#include "sources/files/controller.h"
#include "sources/files/identities.h"

namespace pivra::controller {

Error setupFilePipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                        const std::shared_ptr<loopback::Manager>& /*loopbackManager*/, config::SourceFile record,
                        const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                        domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger) {
  auto cfg = newFileSourceConfig(record, sourceName, controller.Checkpointer(), std::move(fields), limits);
  if (!cfg) return cfg.error();
  cfg->Executor = controller.Executor();
  cfg->Logger = logger;
  cfg->Cuts = filesource::NewCutLog(logger, ctx.ClockPtr());

  auto manager = std::make_shared<fileSourceManager>(fileSourceManager::Options{
      .submitter = &controller,
      .builder = std::move(builder),
      .newFileSource =
          [cfg = *cfg](std::string id, std::string path, int64_t size, sourceutil::FileOpener opener, bool copy) {
            return cfg.NewFileSource(std::move(id), std::move(path), size, std::move(opener), copy);
          },
      .clock = nullptr,
      .logger = logger,
  });
  manager->Start(metrics::WithPrefixChildRegistry(ctx, "manager"));

  if (!controller.IdentitiesStore()) return Error::New("file sources need the state database's identity store");
  auto identities = std::make_unique<files::Identities>(*controller.IdentitiesStore(), sourceName, logger);

  // The agent's own files would feed it its own writes, read again as they grow.
  files::AgentFiles agent(controller.DataDirectory(), controller.DiskQueueDirectories());
  auto discovery = files::NewController(record.include, record.exclude.OrZero(), record.excludeExtensions,
                                        std::move(identities), manager, logger, std::move(agent));
  // On failure the manager goes with the last reference to it: it has no
  // files yet, so ending it now and ending it with ctx are the same.
  if (!discovery) return discovery.error();

  group.Go("file discovery",
           [discovery = std::shared_ptr<files::Controller>(std::move(*discovery)), manager,
            scannerCtx = metrics::WithPrefixChildRegistry(ctx, "scanner")](rt::Context taskCtx) {
             // The discovery ends with the generation and with the group.
             auto [runCtx, cancel] = rt::WithCancel(scannerCtx);
             rt::AfterDone(taskCtx, cancel);
             Error err = discovery->Run(runCtx);
             cancel();
             return err;
           });
  return {};
}

}  // namespace pivra::controller
