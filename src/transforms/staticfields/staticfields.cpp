/*
 * Adds the same fields to each batch that passes: NewTransform expands the configured values and
 * builds one set of fields, and Apply hands that set to domain::WithAddedFields.
 */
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
  auto values = config::ExpandValues(record.fields, config::CurrentEnvLookup());
  if (!values) return std::unexpected(values.error());
  domain::FieldsBuilder b = domain::NewFieldsBuilder();
  auto value = values->begin();
  // Walks the expanded values in step with record.fields, so it relies on ExpandValues returning
  // one value per field in the same order; the keys are taken from the record unexpanded.
  for (const auto& [key, _] : record.fields) b.Add(key, std::move(*value++));
  return std::make_shared<transform>(b.Result());
}

}  // namespace pivra::staticfields
