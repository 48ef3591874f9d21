// Reading another process from outside, for the tests and benchmarks that
// run the agent binary: whole files (its output, /proc entries) and the
// values of /proc/PID/status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace pivra::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One value in kB from /proc/PID/status ("VmHWM", "VmRSS"); nullopt when
// the process or the line is gone.
inline std::optional<int64_t> ProcStatusKiB(pid_t pid, std::string_view key) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(key) + ":";
  const size_t at = status.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(status.substr(at + prefix.size()));
}

}  // namespace pivra::testing
