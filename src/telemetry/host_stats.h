// Host and process statistics for the telemetry collectors: the clock-tick
// rate, the host's uptime and boot time, this process's CPU time and
// resident memory from /proc/self/stat, and how full a file system is.
//
// Percentages are truncated to two decimals with integer arithmetic, never
// rounded. The files and the getconf program are named in HostPaths so tests
// can point them at fixtures.
//
// Thread-safety: the free functions may be called from any thread; a
// ProcessUsage belongs to one thread (the collection task).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "rt/clock.h"
#include "x/error.h"

namespace pivra::telemetry {

// Where the statistics are read.
struct HostPaths {
  std::string procUptime = "/proc/uptime";
  std::string procSelfStat = "/proc/self/stat";
  // Run with the single argument "CLK_TCK".
  std::string getconf = "/bin/getconf";
};

// The three figures of /proc/self/stat the collectors use.
struct LinuxProcSelfStat {
  uint64_t UserTime = 0;    // clock ticks in user mode
  uint64_t SystemTime = 0;  // clock ticks in kernel mode
  uint64_t RSSPages = 0;    // resident set size in pages

  uint64_t CPUTime() const { return UserTime + SystemTime; }
  uint64_t RSSBytes() const;
};

// Seconds with a decimal fraction ("12.34") as whole milliseconds, cut.
std::expected<uint64_t, Error> convertDecimalSecondsToMillis(std::string_view seconds);
// The host uptime in milliseconds from the text of /proc/uptime.
std::expected<uint64_t, Error> parseLinuxProcUptime(std::string_view text);
// The figures of the text of /proc/self/stat. The process name may hold
// blanks and parentheses: the fields are counted after the last ')'.
std::expected<LinuxProcSelfStat, Error> parseLinuxProcSelfStat(std::string_view text);

// Clock ticks per second, as getconf CLK_TCK prints them.
std::expected<uint64_t, Error> getCLKTCK(const HostPaths& paths = {});
std::expected<uint64_t, Error> getUptime(const HostPaths& paths = {});
std::expected<LinuxProcSelfStat, Error> getProcSelfStat(const HostPaths& paths = {});

// The clock's current time minus the host uptime.
std::expected<rt::Time, Error> GetBootTime(const HostPaths& paths = {}, const rt::Clock& clock = rt::WallClock());
// How full the file system holding `path` is, in percent (free blocks
// include those reserved for the superuser).
std::expected<double, Error> GetDiskUsage(const std::string& path);

// ((total − free) × 10000 ÷ total) ÷ 100; 0 for a file system of 0 blocks.
double diskUsagePercentage(uint64_t totalBlocks, uint64_t freeBlocks);
// The share of one processor in percent of `ticks` CPU ticks over
// `uptimeMillis` ms at `clkTCK` ticks per second: (ticks × 10^7 ÷
// (uptimeMillis × clkTCK)) ÷ 100; 0 when the denominator is 0.
double cpuUsagePercentage(uint64_t ticks, uint64_t uptimeMillis, uint64_t clkTCK);

// The logical processors this process could run on when it started.
int64_t StartCores();

struct ProcessUsageResult {
  double CPUUsagePercentage = 0;
  uint64_t MaxMemoryBytes = 0;
};

// This process's CPU share and peak resident memory between collections.
class ProcessUsage {
 public:
  virtual ~ProcessUsage() = default;
  // The CPU share since the previous collection and the largest resident
  // size seen since then; starts a new window.
  virtual std::expected<ProcessUsageResult, Error> Collect() = 0;
  // Takes one reading of the resident size into the window's peak.
  virtual Error Sample() = 0;
};

std::expected<std::unique_ptr<ProcessUsage>, Error> NewProcessUsage(const HostPaths& paths = {});

}  // namespace pivra::telemetry
