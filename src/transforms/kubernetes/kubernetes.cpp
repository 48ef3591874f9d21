#include "transforms/kubernetes/kubernetes.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/fields.h"
#include "domain/pipeline_state.h"
#include "domain/views.h"
#include "rt/context.h"
#include "transforms/kubernetes/filename.h"
#include "transforms/kubernetes/lookups.h"

namespace pivra::kubernetes {
namespace {

// One stream's look, kept in its TransformPipelineState.
struct state {
  bool Present = false;  // the first non-empty batch was seen
  bool Valid = false;    // metadata was fetched; Fields holds it
  bool Waited = false;   // the first batch has had its wait, or went on without
  std::optional<rt::Time> WaitingSince;  // of the first batch
  domain::FieldsPtr Fields;
  // The look-up of its container, kept while the stream lives so that the
  // container's later streams (its file opened again) share the answer.
  std::shared_ptr<lookups::lookup> Lookup;
};
const char stateKey = 0;

class transform final : public interfaces::Transform {
 public:
  transform(std::shared_ptr<transformClient> client, pivralog::Logger logger, FieldsMapper mapper)
      : client_(std::move(client)), logger_(std::move(logger)), mapper_(std::move(mapper)) {}

  // Never waits: a caller that would have a stream's first lines carry
  // their fields asks Ready first.
  domain::EventBatchPtr Apply(const rt::Context& ctx, domain::TransformPipelineState& ps,
                              domain::EventBatchPtr batch) override {
    if (batch->Count() == 0) return batch;
    state& st = look(ctx, ps, *batch);
    st.Waited = true;
    if (!st.Valid && st.Lookup) {
      if (auto fields = shared(ctx).Fields(st.Lookup)) {
        st.Fields = std::move(fields);
        st.Valid = true;
      }
    }
    if (!st.Valid) return batch;
    return domain::WithAddedFields(std::move(batch), st.Fields);
  }

  // A stream's first batch waits for its own look-up, at most kLookupWait
  // from its first ask, on nobody's thread.
  bool Ready(const rt::Context& ctx, domain::TransformPipelineState& ps, const domain::EventBatch& batch,
             std::function<void()> ready) override {
    if (batch.Count() == 0) return true;
    state& st = look(ctx, ps, batch);
    if (st.Waited || st.Valid || !st.Lookup) return true;
    lookups& l = shared(ctx);
    if (!st.WaitingSince) st.WaitingSince = l.Now();
    st.Waited = l.Wait(st.Lookup, *st.WaitingSince, std::move(ready));
    return st.Waited;
  }

 private:
  // The stream's state, looked at once, at its first non-empty batch.
  state& look(const rt::Context& ctx, domain::TransformPipelineState& ps, const domain::EventBatch& batch) {
    state& st = ps.GetOrCreate<state>(&stateKey, [] { return std::make_shared<state>(); });
    if (!st.Present) {
      st.Present = true;
      lookAt(ctx, st, batch.Event(0).fields);
    }
    return st;
  }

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
    st.Lookup = shared(ctx).Look(*parts);
  }

  // Made at the first look, on the clock of the stream that looks first.
  lookups& shared(const rt::Context& ctx) {
    std::call_once(lookupsOnce_, [&] {
      lookups_ = std::make_unique<lookups>(client_, mapper_, logger_, ctx.ClockPtr());
    });
    return *lookups_;
  }

  const std::shared_ptr<transformClient> client_;
  const pivralog::Logger logger_;
  const FieldsMapper mapper_;
  std::once_flag lookupsOnce_;
  std::unique_ptr<lookups> lookups_;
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
