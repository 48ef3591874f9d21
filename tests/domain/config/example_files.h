// The sample configurations under examples/, as the tests that read them
// find them: the file list, their texts, and an environment that never
// depends on the machine the tests run on.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef PIVRA_EXAMPLES_DIR
#error "PIVRA_EXAMPLES_DIR must name the examples directory"
#endif

namespace pivra::config::testing {

inline const std::filesystem::path kExamples = PIVRA_EXAMPLES_DIR;

// Every variable reads as a marker naming it, so the examples never depend on
// the environment the tests run in and a value can be traced to its variable.
inline std::optional<std::string> FakeEnv(std::string_view name) { return "env:" + std::string(name); }

// The example files, relative to the examples directory, sorted.
inline std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kExamples)) {
    if (entry.is_regular_file() && entry.path().extension() == ".yaml") {
      files.push_back(entry.path().lexically_relative(kExamples).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string ReadExample(const std::string& relative) {
  std::ifstream in(kExamples / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pivra::config::testing
