/*
 * Folds a list of configured transforms into one by pairing from the left: A, B, C becomes ((A,
 * B), C). Each element is built through its type's factory and then joined to the chain so far, so
 * a caller sees a single Transform whatever the length of the list.
 */
#include "controller/transform_chain.h"

#include <utility>

#include "x/gofmt.h"

namespace pivra::controller {

TransformResult setupTransform(const std::vector<config::Transform>& transforms, const pivralog::Logger& logger) {
  std::shared_ptr<interfaces::Transform> chain;
  for (size_t i = 0; i < transforms.size(); i++) {
    const config::Transform& t = transforms[i];
    const std::string type = t.TransformType().String();
    // The index tells apart two transforms of the same type in one chain.
    pivralog::Logger tlog =
        logger.With().Str("transformType", type).Int("transformIndex", static_cast<int64_t>(i)).Logger();
    TransformResult next = createTransform(t, tlog);
    if (!next) return next;
    logger.Trace().Str("type", type).Msg("Created new transform");
    // The first transform becomes the chain as it is, so a list of one has no wrapper around it.
    chain = chain ? composeTransform(std::move(chain), std::move(*next)) : std::move(*next);
  }
  return chain;
}

TransformResult createTransform(const config::Transform& transform, const pivralog::Logger& logger) {
  const std::string type = transform.TransformType().String();
  TransformFactoryFunc factory = LookupTransformFactory(type);
  // An empty factory means that nothing is registered for the type.
  if (!factory) return std::unexpected(Errorf("unknown transform type {}", x::Quote(type)));
  TransformResult t = factory(transform, logger);
  if (!t) return std::unexpected(WrapWithMessage(t.error(), fmt::format("transform {}: {}", type, t.error())));
  return t;
}

namespace {

// Two transforms, the second applied to what the first returns; ready when
// both are.
class composed final : public interfaces::Transform {
 public:
  composed(std::shared_ptr<interfaces::Transform> first, std::shared_ptr<interfaces::Transform> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  domain::EventBatchPtr Apply(const rt::Context& ctx, domain::TransformPipelineState& state,
                              domain::EventBatchPtr batch) override {
    // The inner call finishes before the second transform starts, so the second also sees what the
    // first changed in state.
    return second_->Apply(ctx, state, first_->Apply(ctx, state, std::move(batch)));
  }
  // The second is asked about the batch as it comes in: the transforms that
  // wait look at what every event of a stream shares.
  bool Ready(const rt::Context& ctx, domain::TransformPipelineState& state, const domain::EventBatch& batch,
             std::function<void()> ready) override {
    // While the first is not ready the second is not asked, and only the first has been given the
    // callback. The callback is copied, not moved, because the second may need it too.
    return first_->Ready(ctx, state, batch, ready) && second_->Ready(ctx, state, batch, ready);
  }

 private:
  const std::shared_ptr<interfaces::Transform> first_;
  const std::shared_ptr<interfaces::Transform> second_;
};

}  // namespace

// Both arguments must be non-null, since Apply and Ready call through them unchecked;
// setupTransform composes only once it has a chain.
std::shared_ptr<interfaces::Transform> composeTransform(std::shared_ptr<interfaces::Transform> first,
                                                        std::shared_ptr<interfaces::Transform> second) {
  return std::make_shared<composed>(std::move(first), std::move(second));
}

}  // namespace pivra::controller
