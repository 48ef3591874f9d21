#include "transforms/staticfields/staticfields.h"

#include "domain/config/env_expand.h"
#include "domain/fields.h"
#include "domain/views.h"

namespace pivra::staticfields {
namespace {

class transform final : public interfaces::Transform {
 public:
  explicit transform(domain::FieldsPtr fields) : fields_(std::move(fields)) {}

  domain::EventBatchPtr Apply(const rt::Context&, domain::TransformPipelineState&,
                              domain::EventBatchPtr batch) override {
    return domain::WithAddedFields(std::move(batch), fields_);
  }

 private:
  const domain::FieldsPtr fields_;
};

}  // namespace

std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransform(const config::TransformStaticFields& record,
                                                                         const pivralog::Logger&) {
  domain::FieldsBuilder b = domain::NewFieldsBuilder();
  for (const auto& [key, value] : record.fields) b.Add(key, config::ExpandEnv(value, config::CurrentEnvLookup()));
  return std::make_shared<transform>(b.Result());
}

}  // namespace pivra::staticfields
