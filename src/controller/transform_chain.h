// Transform chains: the configured transforms of one source joined into the
// one Transform that the scheduler runs on every batch the source submits.
//
// The chain runs the transforms in configuration order, each on the result
// of the one before, all with the same context and the same per-stream
// state. Each transform is built by the factory registered for its type.
//
// Thread-safety: the set-up functions may be called from any thread (the
// pipeline set-up calls them on its own task). A built chain runs on the task
// that submits a stream's batches, one batch at a time per stream; it is as
// safe to share between streams as the transforms it joins.
#pragma once

#include <memory>
#include <vector>

#include "controller/factories.h"
#include "domain/config/records.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"

namespace pivra::controller {

// The chain of `transforms`, in order; a null transform when the list is
// empty. The first transform that cannot be built fails the whole chain.
TransformResult setupTransform(const std::vector<config::Transform>& transforms, const pivralog::Logger& logger);

// One transform, built by the factory of its type.
TransformResult createTransform(const config::Transform& transform, const pivralog::Logger& logger);

// A transform that runs `first`, then `second` on first's result.
std::shared_ptr<interfaces::Transform> composeTransform(std::shared_ptr<interfaces::Transform> first,
                                                        std::shared_ptr<interfaces::Transform> second);

}  // namespace pivra::controller
