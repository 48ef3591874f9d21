/*
 * Reads a setting at the moment it is asked for: the two sources keep just the path or the
 * variable's name, so each Value() call goes back to the file or the environment, and a changed
 * value is seen by the next call.
 */
#include "transforms/kubernetes/values.h"

#include <cstdlib>

#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::kubernetes {
namespace {

class fileValue final : public ValueSource {
 public:
  explicit fileValue(std::string path) : path_(std::move(path)) {}

  std::expected<std::string, Error> Value() const override {
    auto content = ReadFile(path_, kMaxValueFileSize);
    if (!content) {
      return std::unexpected(WrapWithMessage(
          content.error(), fmt::format("error reading value from file {}: {}", x::Quote(path_), content.error())));
    }
    return content;
  }

 private:
  const std::string path_;
};

class envValue final : public ValueSource {
 public:
  explicit envValue(std::string name) : name_(std::move(name)) {}

  std::expected<std::string, Error> Value() const override {
    // getenv gives null for an unset variable but an empty string for one set to nothing, so only
    // the first is an error.
    const char* v = std::getenv(name_.c_str());
    if (v == nullptr) return std::unexpected(Errorf("environment variable not found: {}", name_));
    return std::string(v);
  }

 private:
  const std::string name_;
};

}  // namespace

std::shared_ptr<const ValueSource> ValueFromFile(std::string path) {
  return std::make_shared<fileValue>(std::move(path));
}

std::shared_ptr<const ValueSource> ValueFromEnv(std::string name) {
  return std::make_shared<envValue>(std::move(name));
}

}  // namespace pivra::kubernetes
