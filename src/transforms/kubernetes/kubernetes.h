// The Kubernetes transform ("kubernetes"): adds the metadata of the pod and
// container that wrote a container log file to every event read from it.
//
// Each pipeline stream is looked at once, at its first non-empty batch: the
// file name in that batch's first event ("@collect.file") names the pod,
// namespace, container and container ID; the pod object is fetched from the
// API server (at most 4 calls, 1 s, 2 s and 4 s apart, on the context's
// clock) and turned into one field node that every later batch of the
// stream gets in front of its events' chains. A name that does not match,
// a pod or namespace that may not go into a request path, or a fetch that
// fails for good leaves the stream without these fields for good; no later
// batch asks again.
//
// Thread-safety: a built transform runs on the tasks of all streams that
// use it at once; the per-stream state lives in the stream's
// TransformPipelineState, the client is shared (client.h).
#pragma once

#include <expected>
#include <memory>

#include "domain/config/records.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "transforms/kubernetes/client.h"
#include "transforms/kubernetes/mapper.h"
#include "x/error.h"

namespace pivra::kubernetes {

// The transform with DefaultClient ("could not create default kubernetes
// client: %w") and NewFieldsMapper (its error unchanged).
std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransform(const config::TransformKubernetes& record,
                                                                         const pivralog::Logger& logger);

// The transform over any client, for a client built with other sources.
std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransformWithClient(
    std::shared_ptr<transformClient> client, const config::TransformKubernetes& record,
    const pivralog::Logger& logger);

}  // namespace pivra::kubernetes
