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
#include <utility>
#include <vector>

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

// The fields of a stat file (/proc/PID/stat, or a thread's
// /proc/self/task/TID/stat) from field 3 on (proc(5) numbers them from 1;
// the name in parentheses, field 2, may hold spaces), read at once; empty
// when the process or thread is gone.
inline std::vector<std::string> StatFields(const std::filesystem::path& stat) {
  const std::string text = ReadFile(stat);
  std::vector<std::string> fields;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 2));
  for (std::string field; in >> field;) fields.push_back(std::move(field));
  return fields;
}

inline std::vector<std::string> ProcStatFields(pid_t pid) {
  return StatFields("/proc/" + std::to_string(pid) + "/stat");
}

// Field `n` (n > 2) of those, or nullopt.
inline std::optional<uint64_t> ProcStatField(const std::vector<std::string>& fields, size_t n) {
  if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
  return std::stoull(fields[n - 3]);
}

// The minor page faults of a process so far (each one a page it touched for
// the first time since it was mapped); -1 when the process is gone.
inline int64_t ProcMinorFaults(pid_t pid) {
  const auto v = ProcStatField(ProcStatFields(pid), 10);
  return v ? static_cast<int64_t>(*v) : -1;
}

// utime + stime (fields 14 and 15) of a stat file in seconds, from one
// reading; -1 when the process or thread is gone.
inline double StatCPUSeconds(const std::filesystem::path& stat) {
  const std::vector<std::string> fields = StatFields(stat);
  const auto utime = ProcStatField(fields, 14), stime = ProcStatField(fields, 15);
  if (!utime || !stime) return -1;
  return static_cast<double>(*utime + *stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double ProcCPUSeconds(pid_t pid) { return StatCPUSeconds("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace pivra::testing
