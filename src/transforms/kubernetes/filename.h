// The names in a container log file's name, and whether the pod's names may
// go into a request path.
//
// The kubelet names the files "<pod>_<namespace>_<container>-<id>.log". The
// container name takes as much as it can, so the ID is the run of hex
// digits after the last "-" before ".log". The pattern alone lets through
// texts that would change the request ("..", "?", "#", "%2F"), so the pod
// name must also be a DNS-1123 subdomain and the namespace a DNS-1123
// label, as the API server itself requires of them.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pivra::kubernetes {

struct FileNameParts {
  std::string PodName;
  std::string Namespace;
  std::string ContainerName;
  std::string ContainerID;
};

// The parts of a base name (no directory); none when it does not match.
std::optional<FileNameParts> validFileName(std::string_view baseName);

// At most 63 characters of lower-case letters, digits and "-", starting and
// ending with a letter or digit.
bool IsDNS1123Label(std::string_view s);
// At most 253 characters: DNS-1123 labels joined by ".".
bool IsDNS1123Subdomain(std::string_view s);

}  // namespace pivra::kubernetes
