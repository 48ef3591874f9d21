#include "controller/transform_chain.h"

#include <utility>

#include "x/gofmt.h"

namespace pivra::controller {

TransformResult setupTransform(const std::vector<config::Transform>& transforms, const pivralog::Logger& logger) {
  std::shared_ptr<interfaces::Transform> chain;
  for (size_t i = 0; i < transforms.size(); i++) {
    const config::Transform& t = transforms[i];
    const std::string type = t.TransformType().String();
    pivralog::Logger tlog =
        logger.With().Str("transformType", type).Int("transformIndex", static_cast<int64_t>(i)).Logger();
    TransformResult next = createTransform(t, tlog);
    if (!next) return next;
    logger.Trace().Str("type", type).Msg("Created new transform");
    chain = chain ? composeTransform(std::move(chain), std::move(*next)) : std::move(*next);
  }
  return chain;
}

TransformResult createTransform(const config::Transform& transform, const pivralog::Logger& logger) {
  const std::string type = transform.TransformType().String();
  TransformFactoryFunc factory = LookupTransformFactory(type);
  if (!factory) return std::unexpected(Errorf("unknown transform type {}", x::Quote(type)));
  TransformResult t = factory(transform, logger);
  if (!t) return std::unexpected(WrapWithMessage(t.error(), fmt::format("transform {}: {}", type, t.error())));
  return t;
}

std::shared_ptr<interfaces::Transform> composeTransform(std::shared_ptr<interfaces::Transform> first,
                                                        std::shared_ptr<interfaces::Transform> second) {
  return std::make_shared<interfaces::TransformFunc>(
      [first = std::move(first), second = std::move(second)](
          const rt::Context& ctx, domain::TransformPipelineState& state, domain::EventBatchPtr batch) {
        return second->Apply(ctx, state, first->Apply(ctx, state, std::move(batch)));
      });
}

}  // namespace pivra::controller
