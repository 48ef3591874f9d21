// The Kubernetes side of the metadata transform: a container log file's base
// name (the input's first line) cut into pod, namespace, container and ID,
// and the API server's pod object (the rest) decoded for that container.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transforms/kubernetes/filename.h"
#include "transforms/kubernetes/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pivra::kubernetes;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view name = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  std::string_view container = "app";
  std::string_view id = "0123456789abcdef";
  const auto parts = validFileName(name);
  // As the transform does: only names the API server itself would accept.
  if (parts && IsDNS1123Subdomain(parts->PodName) && IsDNS1123Label(parts->Namespace)) {
    container = parts->ContainerName;
    id = parts->ContainerID;
  }
  (void)parsePodMetadataResponse(body, container, id);
  return 0;
}
