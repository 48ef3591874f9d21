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

// Field `n` of /proc/PID/stat (1-based, as proc(5) numbers them; n > 2,
// counted after the name in parentheses, which may hold spaces), or nullopt
// when the process is gone.
inline std::optional<uint64_t> ProcStatField(pid_t pid, int n) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= n && in >> field; i++) {
    if (i == n) return std::stoull(field);
  }
  return std::nullopt;
}

// The minor page faults of a process so far (each one a page it touched for
// the first time since it was mapped); -1 when the process is gone.
inline int64_t ProcMinorFaults(pid_t pid) {
  const auto v = ProcStatField(pid, 10);
  return v ? static_cast<int64_t>(*v) : -1;
}

// utime + stime of /proc/PID/stat in seconds (fields 14 and 15, after the
// name in parentheses, which may hold spaces); -1 when the process is gone.
inline double ProcCPUSeconds(pid_t pid) {
  const auto utime = ProcStatField(pid, 14), stime = ProcStatField(pid, 15);
  if (!utime || !stime) return -1;
  return static_cast<double>(*utime + *stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace pivra::testing
