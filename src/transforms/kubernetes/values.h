// Where the Kubernetes client takes its settings from: a file read anew on
// every call (the service account's token and CA certificate, which the
// kubelet rotates) or an environment variable.
//
// Thread-safety: a value source may be read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "x/error.h"

namespace pivra::kubernetes {

class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual std::expected<std::string, Error> Value() const = 0;
};

// The file's whole content, up to kMaxValueFileSize bytes; errors are
// "error reading value from file %q: %w".
std::shared_ptr<const ValueSource> ValueFromFile(std::string path);
// The variable's value, also when empty; "environment variable not found:
// %s" when it is not set.
std::shared_ptr<const ValueSource> ValueFromEnv(std::string name);

// A token or certificate file beyond this is refused rather than read whole.
inline constexpr size_t kMaxValueFileSize = 1 << 20;

}  // namespace pivra::kubernetes
