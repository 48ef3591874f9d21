// What the fuzz targets share: an invariant check that libFuzzer reports as
// a crash, and a private directory for targets whose parser only reads
// files, made once per process under TMPDIR (or /tmp) and removed with what
// it holds when the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pivra::fuzz {

// Stops the process, for libFuzzer to keep the input, unless `ok`.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

inline const std::string& TempDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pivra-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static std::string removeAtExit;
    removeAtExit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return pattern;
  }();
  return dir;
}

}  // namespace pivra::fuzz
