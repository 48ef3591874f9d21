// The YAML reader on any text: a tree or an error, within its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/config/yaml/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [value, err] = pivra::config::ParseYAML(text);
  // A copy walks the whole tree, aliases expanded.
  if (!err) pivra::config::YAMLValue copy = value;
  (void)pivra::config::ParseYAMLMapping(text);
  return 0;
}
