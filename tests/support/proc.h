// Reading another process from outside, for the tests and benchmarks that
// run the agent binary: whole files (its output, /proc entries), the values
// of /proc/PID/status and its CPU time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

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

// utime + stime of /proc/PID/stat in seconds (fields 14 and 15, after the
// name in parentheses, which may hold spaces); -1 when the process is gone.
inline double ProcCPUSeconds(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace pivra::testing
