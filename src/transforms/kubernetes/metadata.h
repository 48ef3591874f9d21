// What one pod request yields, and how the pod object is read.
//
// Only a few keys of the pod object matter (its name, namespace, uid, labels,
// annotations, node name, and the status of the container that wrote the
// file); everything else is ignored. A key that is null or absent reads as
// empty; a key of another kind (a number where a text belongs) fails the
// whole answer.
//
// The container: first the status, in containerStatuses and then
// initContainerStatuses, whose containerID is "<runtime>://<id>" with
// exactly the file name's ID; only when none is, the first status with the
// file name's container name; else none, and the four container fields stay
// empty while the pod's fields are still used.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/error.h"

namespace pivra::kubernetes {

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
