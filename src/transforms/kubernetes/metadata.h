// What one pod request yields, and how the pod object is read.
//
// Only a few keys of the pod object matter (its name, namespace, uid, labels,
// annotations, node name, and the status of the container that wrote the
// file); the object is read event by event and everything else is skipped
// unkept, so reading an answer takes little beyond the answer itself. A key
// that is null or absent reads as empty, and of repeated keys the last
// counts; a key of another kind (a number where a text belongs) fails the
// whole answer. So does an answer nested deeper than kMaxPodDepth, or with
// more than kMaxPodLabels labels or annotations (the API server itself keeps
// a pod's annotations to 256 KiB).
//
// The container: first the status, in containerStatuses and then
// initContainerStatuses, whose containerID is "<runtime>://<id>" with
// exactly the file name's ID; only when none is, the first status with the
// file name's container name; else none, and the four container fields stay
// empty while the pod's fields are still used.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/error.h"

namespace pivra::kubernetes {

inline constexpr size_t kMaxPodDepth = 64;
inline constexpr size_t kMaxPodLabels = 4096;

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Metadata {
  std::string Image;
  std::string ImageHash;
  std::string ContainerName;
  std::string ContainerID;
  std::string NodeName;
  std::string Namespace;
  std::string PodName;
  std::string PodID;
  KeyValues Labels;
  KeyValues Annotations;
};

// Decodes one JSON value from `body` (anything after it is ignored).
std::expected<Metadata, Error> parsePodMetadataResponse(std::string_view body, std::string_view containerName,
                                                        std::string_view containerID);

}  // namespace pivra::kubernetes
