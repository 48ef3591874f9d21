#include "transforms/kubernetes/kubernetes.h"

#include <chrono>
#include <string>

#include "domain/fields.h"
#include "domain/pipeline_state.h"
#include "domain/views.h"
#include "rt/context.h"
#include "transforms/kubernetes/filename.h"
#include "x/gofmt.h"

namespace pivra::kubernetes {
namespace {

constexpr int kAttempts = 4;

// One stream's look, kept in its TransformPipelineState.
struct state {
  bool Present = false;  // the first non-empty batch was seen
  bool Valid = false;    // metadata was fetched; Fields holds it
  domain::FieldsPtr Fields;
};
const char stateKey = 0;

class transform final : public interfaces::Transform {
 public:
  transform(std::shared_ptr<transformClient> client, pivralog::Logger logger, FieldsMapper mapper)
      : client_(std::move(client)), logger_(std::move(logger)), mapper_(std::move(mapper)) {}

  domain::EventBatchPtr Apply(const rt::Context& ctx, domain::TransformPipelineState& ps,
                              domain::EventBatchPtr batch) override {
    if (batch->Count() == 0) return batch;
    state& st = ps.GetOrCreate<state>(&stateKey, [] { return std::make_shared<state>(); });
    if (!st.Present) {
      st.Present = true;
      lookAt(ctx, st, batch->Event(0).fields);
    }
    if (!st.Valid) return batch;
    return domain::WithAddedFields(std::move(batch), st.Fields);
  }

 private:
  void lookAt(const rt::Context& ctx, state& st, const domain::Fields* fields) {
    if (fields == nullptr) return;
    const auto [file, found] = domain::Get(fields, "@collect.file");
    if (!found) return;
    const size_t slash = file.rfind('/');
    auto parts = validFileName(slash == std::string_view::npos ? file : file.substr(slash + 1));
    if (!parts) return;
    if (!IsDNS1123Subdomain(parts->PodName) || !IsDNS1123Label(parts->Namespace)) {
      logger_.Warn()
          .Str("file", file)
          .Str("namespace", parts->Namespace)
          .Str("podName", parts->PodName)
          .Msg("The pod name or namespace in the file name is not valid; no kubernetes metadata is added.");
      return;
    }
    auto md = fetchMetadataWithRetry(ctx, *parts);
    if (!md) return;
    domain::FieldsBuilder b = domain::NewFieldsBuilder();
    mapper_.addToFieldsBuilder(*md, b);
    st.Fields = b.Result();
    st.Valid = true;
  }

  std::expected<Metadata, Error> fetchMetadataWithRetry(const rt::Context& ctx, const FileNameParts& p) {
    rt::Duration wait = std::chrono::seconds(1);
    for (int attempt = 1;; ++attempt) {
      auto md = client_->GetPodMetadata(ctx, p.Namespace, p.PodName, p.ContainerName, p.ContainerID);
      // A stream that ends (a stop, a new configuration) neither logs the
      // call its end broke off nor waits for another.
      if (md || ctx.Done()) return md;
      auto withFields = [&](pivralog::Event ev) -> pivralog::Event {
        ev.Err(md.error())
            .Str("namespace", p.Namespace)
            .Str("podName", p.PodName)
            .Str("containerName", p.ContainerName);
        return ev;
      };
      if (attempt == kAttempts) {
        withFields(logger_.Error()).Msg("Could not fetch metadata from kubernetes. Giving up.");
        return md;
      }
      withFields(logger_.Warn())
          .Msgf("Could not fetch metadata from kubernetes. Retrying in {}.", x::FormatDuration(wait));
      if (Error err = rt::SleepFor(ctx, wait)) return std::unexpected(err);
      wait *= 2;
    }
  }

  const std::shared_ptr<transformClient> client_;
  const pivralog::Logger logger_;
  const FieldsMapper mapper_;
};

}  // namespace

std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransformWithClient(
    std::shared_ptr<transformClient> client, const config::TransformKubernetes& record,
    const pivralog::Logger& logger) {
  auto mapper = NewFieldsMapper(record);
  if (!mapper) return std::unexpected(mapper.error());
  return std::make_shared<transform>(std::move(client), logger, std::move(*mapper));
}

std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransform(const config::TransformKubernetes& record,
                                                                         const pivralog::Logger& logger) {
  auto client = DefaultClient();
  if (!client) return std::unexpected(Wrap(client.error(), "could not create default kubernetes client"));
  return NewTransformWithClient(std::move(*client), record, logger);
}

}  // namespace pivra::kubernetes
