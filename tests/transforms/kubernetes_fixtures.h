// What the tests of the Kubernetes client share: a value source of a fixed
// text (in place of the service account's files and variables) and a pod
// object as the API server returns it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "transforms/kubernetes/values.h"

namespace pivra::kubernetes::testing {

class fixedValue final : public ValueSource {
 public:
  explicit fixedValue(std::string v) : v_(std::move(v)) {}
  std::expected<std::string, Error> Value() const override { return v_; }

 private:
  std::string v_;
};

inline std::shared_ptr<const ValueSource> Fixed(std::string v) { return std::make_shared<fixedValue>(std::move(v)); }

// Pod `name` in `ns` with uid "uid-<name>", the label app=<name>, node
// "node-<name>" and one container status: `container`, image
// "<container>:1", image ID "sha256:<id>", container ID "containerd://<id>".
inline std::string PodJSON(const std::string& ns, const std::string& name, const std::string& container,
                           const std::string& id) {
  return fmt::format(R"({{"metadata":{{"name":"{1}","namespace":"{0}","uid":"uid-{1}","labels":{{"app":"{1}"}}}},)"
                     R"("spec":{{"nodeName":"node-{1}"}},"status":{{"containerStatuses":[{{"name":"{2}",)"
                     R"("image":"{2}:1","imageID":"sha256:{3}","containerID":"containerd://{3}"}}]}}}})",
                     ns, name, container, id);
}

}  // namespace pivra::kubernetes::testing
