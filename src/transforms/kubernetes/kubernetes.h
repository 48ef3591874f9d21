// The Kubernetes transform ("kubernetes"): adds the metadata of the pod and
// container that wrote a container log file to every event read from it.
//
// Each pipeline stream is looked at once, at its first non-empty batch: the
// file name in that batch's first event ("@collect.file") names the pod,
// namespace, container and container ID, and the pod object is fetched from
// the API server off the stream's task (lookups.h), so that no pod waits for
// another's answer. The first batch may wait for its own a bounded moment,
// but only through Ready: Apply never waits, so a caller on a shared thread
// holds the batch until called back rather than blocking. A stream whose
// pod has not been answered goes on without these fields, and its batches
// get them from the answer on (one field node that every batch gets in
// front of its events' chains). A name that does not match, or a
// pod or namespace that may not go into a request path, leaves the stream
// without these fields for good.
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
