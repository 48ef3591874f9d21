/*
 * Reads processor, memory, uptime and disk figures from Linux and reduces them to plain numbers.
 * Small parsers work on text alone and the get functions feed them the files, so parsing can be
 * exercised without a host. The tick rate comes from running getconf as a child process, with a
 * limit on both its time and its output. NewProcessUsage joins these parts: it fetches the tick
 * rate once and takes the first readings, and the object it returns then measures every window
 * against the readings of the previous one.
 */
#include "telemetry/host_stats.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>

#include "sources/cmds/process.h"
#include "x/gofmt.h"
#include "x/syserr.h"
#include "x/unique_fd.h"

namespace pivra::telemetry {
namespace {

// /proc files are a few hundred bytes; anything far longer is not one.
constexpr size_t kMaxProcFile = 64 * 1024;
// getconf prints one number.
constexpr size_t kMaxGetconfOutput = 4096;
constexpr int kGetconfPatienceMs = 10'000;

const Error errUptimeSyntax = Error::New("/proc/uptime: invalid syntax");
const Error errStatSyntax = Error::New("/proc/self/stat: invalid syntax");

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes digits only: a sign, a blank or trailing text such as "12a" is a syntax error, as is empty
// input. On overflow from_chars still moves past all the digits, so the syntax test can come first
// and a malformed overlong number is reported as malformed.
std::expected<uint64_t, Error> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing {}: invalid syntax", x::Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing {}: value out of range", x::Quote(s)));
  }
  return v;
}

// Prefers the affinity mask, which can be smaller than the machine. The call can fail, for
// instance when the kernel's mask is larger than cpu_set_t; then the online processors are
// counted, and the result is at least 1.
int64_t countStartCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Taken while the program loads, before any thread could change the mask.
const int64_t startCores = countStartCores();

// The child's standard output, at most kMaxGetconfOutput bytes, waiting at
// most kGetconfPatienceMs for its end.
std::expected<std::string, Error> readBounded(int fd, cmds::Process& child) {
  std::string out;
  char buf[512];
  // One deadline covers the whole read. The time left is worked out again on every turn, so
  // interrupted calls or output arriving in small pieces cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGetconfPatienceMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout away from poll, which would take it as waiting without limit.
    if (left.count() <= 0) {
      // The caller waits for the child to exit after this returns, so a child that is still
      // running has to be ended first.
      child.Kill();
      return std::unexpected(Error::New("/bin/getconf did not end in time"));
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::unexpected(NewPathError("poll", "getconf output", errno));
    // A timeout goes back to the top, where the deadline check ends the loop.
    if (rc == 0) continue;
    // Done whatever event poll reported: when the writer hangs up, read returns 0 and that marks
    // the end of the output.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(NewPathError("read", "getconf output", errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxGetconfOutput) {
      child.Kill();
      return std::unexpected(Errorf("/bin/getconf printed more than {} bytes", kMaxGetconfOutput));
    }
  }
}

std::expected<std::string, Error> runGetconf(const std::string& program) {
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; a stray copy of the
  // write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(NewPathError("pipe", program, errno));
  x::UniqueFd rd(fds[0]);
  x::UniqueFd wr(fds[1]);
  x::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNull.get() < 0) return std::unexpected(NewPathError("open", "/dev/null", errno));

  cmds::ProcessSpec spec{.path = program, .argv = {program, "CLK_TCK"}, .dir = {}, .env = {}};
  auto child = cmds::Process::Start(spec, wr.get(), devNull.get());
  if (!child) return std::unexpected(child.error());
  // The parent's copy of the write end has to go before reading. While it is open the pipe has no
  // end of file, and readBounded would wait out its full ten seconds.
  wr.reset();
  devNull.reset();

  auto out = readBounded(rd.get(), **child);
  rd.reset();
  (*child)->WaitExited();
  // The child is reaped even when reading failed, so that it does not stay behind as a zombie. A
  // read error then takes precedence over the exit state, which may only reflect the kill.
  const cmds::ExitState state = (*child)->Reap();
  if (!out) return out;
  if (Error err = state.Err()) return std::unexpected(err);
  return out;
}

// Keeps the CPU ticks and uptime of the last collection as a baseline, because both are running
// totals and only their differences describe a window. The constructor's readings open the first
// window.
class processUsage final : public ProcessUsage {
 public:
  processUsage(HostPaths paths, uint64_t clkTCK, uint64_t uptime, const LinuxProcSelfStat& stat)
      : paths_(std::move(paths)), clkTCK_(clkTCK), cpuUptime_(uptime), cpuTicks_(stat.CPUTime()),
        maxMemory_(stat.RSSBytes()) {}

  std::expected<ProcessUsageResult, Error> Collect() override {
    // Both files are read before any member changes, so a failure leaves the window open and the
    // next successful call covers it too.
    auto stat = getProcSelfStat(paths_);
    if (!stat) return std::unexpected(stat.error());
    auto uptime = getUptime(paths_);
    if (!uptime) return std::unexpected(uptime.error());

    ProcessUsageResult r;
    r.MaxMemoryBytes = std::max(maxMemory_, stat->RSSBytes());
    // Neither figure goes back in time; if one seemed to, the window counts
    // as idle rather than wrapping around.
    const uint64_t ticks = stat->CPUTime() >= cpuTicks_ ? stat->CPUTime() - cpuTicks_ : 0;
    const uint64_t elapsed = *uptime >= cpuUptime_ ? *uptime - cpuUptime_ : 0;
    cpuTicks_ = stat->CPUTime();
    cpuUptime_ = *uptime;
    // Zero is a valid start for the new peak: Collect adds a reading of its own, so even a window
    // without samples reports a size.
    maxMemory_ = 0;
    r.CPUUsagePercentage = cpuUsagePercentage(ticks, elapsed, clkTCK_);
    return r;
  }

  Error Sample() override {
    auto stat = getProcSelfStat(paths_);
    if (!stat) return stat.error();
    maxMemory_ = std::max(maxMemory_, stat->RSSBytes());
    return {};
  }

 private:
  const HostPaths paths_;
  const uint64_t clkTCK_;
  uint64_t cpuUptime_;  // ms, at the last collection
  uint64_t cpuTicks_;   // at the last collection
  uint64_t maxMemory_;  // bytes, since the last collection
};

}  // namespace

uint64_t LinuxProcSelfStat::RSSBytes() const {
  // Asked for once, on the first call; initialisation of a function-local static is thread-safe.
  static const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return RSSPages * pageSize;
}

std::expected<uint64_t, Error> convertDecimalSecondsToMillis(std::string_view seconds) {
  std::string_view digits = seconds;
  // from_chars does not accept a leading plus sign, so it is dropped here; the error messages
  // still quote the text as given.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return std::unexpected(Errorf("strconv.ParseFloat: parsing {}: invalid syntax", x::Quote(seconds)));
  }
  // The range is checked before the cast, since converting a double that does not fit is
  // undefined. This also turns away "inf", "nan" and negative values, which from_chars parses
  // without complaint. "12.5" gives 12500, and "0.0625" gives 62.5, cut to 62.
  const double millis = v * 1000;
  // 2^64: the first value an unsigned 64-bit number cannot hold.
  if (ec == std::errc::result_out_of_range || !std::isfinite(millis) || millis < 0 || millis >= 18446744073709551616.0) {
    return std::unexpected(Errorf("strconv.ParseFloat: parsing {}: value out of range", x::Quote(seconds)));
  }
  return static_cast<uint64_t>(millis);
}

std::expected<uint64_t, Error> parseLinuxProcUptime(std::string_view text) {
  // The first number is the uptime and the text after the blank is ignored. Text without a blank
  // is refused rather than taken as a lone number.
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::unexpected(errUptimeSyntax);
  return convertDecimalSecondsToMillis(text.substr(0, blank));
}

std::expected<LinuxProcSelfStat, Error> parseLinuxProcSelfStat(std::string_view text) {
  const size_t open = text.find('(');
  // Searching from the end matters: in "42 (a) b) S 1" the name is "a) b", and stopping at the
  // first ')' would shift every field after it.
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected(errStatSyntax);
  }
  // After the name: state, ppid, ... ; utime, stime and rss are the 12th,
  // 13th and 22nd of these.
  std::string_view fields[22];
  // Runs of blanks count as one separator, and splitting stops once the 22 fields are filled, so
  // later columns are not looked at. Fewer than 22 is a syntax error.
  size_t n = 0;
  std::string_view rest = text.substr(close + 1);
  while (n < std::size(fields)) {
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t len = 0;
    while (len < rest.size() && !isBlank(rest[len])) len++;
    fields[n++] = rest.substr(0, len);
    rest.remove_prefix(len);
  }
  if (n < std::size(fields)) return std::unexpected(errStatSyntax);

  LinuxProcSelfStat s;
  auto user = parseUint(fields[11]);
  if (!user) return std::unexpected(user.error());
  auto system = parseUint(fields[12]);
  if (!system) return std::unexpected(system.error());
  auto rss = parseUint(fields[21]);
  if (!rss) return std::unexpected(rss.error());
  s.UserTime = *user;
  s.SystemTime = *system;
  s.RSSPages = *rss;
  return s;
}

std::expected<uint64_t, Error> getCLKTCK(const HostPaths& paths) {
  auto out = runGetconf(paths.getconf);
  if (!out) return std::unexpected(out.error());
  // The program ends its number with a newline, which parseUint would refuse: "100\n" becomes 100.
  return parseUint(trimSpace(*out));
}

std::expected<uint64_t, Error> getUptime(const HostPaths& paths) {
  auto text = ReadFile(paths.procUptime, kMaxProcFile);
  if (!text) return std::unexpected(text.error());
  return parseLinuxProcUptime(*text);
}

std::expected<LinuxProcSelfStat, Error> getProcSelfStat(const HostPaths& paths) {
  auto text = ReadFile(paths.procSelfStat, kMaxProcFile);
  if (!text) return std::unexpected(text.error());
  return parseLinuxProcSelfStat(*text);
}

std::expected<rt::Time, Error> GetBootTime(const HostPaths& paths, const rt::Clock& clock) {
  auto uptime = getUptime(paths);
  if (!uptime) return std::unexpected(uptime.error());
  return clock.Now() - std::chrono::milliseconds(*uptime);
}

std::expected<double, Error> GetDiskUsage(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::unexpected(NewPathError("statfs", path, errno));
  // Both counts are in the same block unit, so the block size cancels out of the share.
  return diskUsagePercentage(st.f_blocks, st.f_bfree);
}

double diskUsagePercentage(uint64_t totalBlocks, uint64_t freeBlocks) {
  if (totalBlocks == 0) return 0;
  const uint64_t used = totalBlocks >= freeBlocks ? totalBlocks - freeBlocks : 0;
  // The product is formed in 128 bits because used × 10000 can exceed 64. With 3 blocks and 1
  // free, 2 × 10000 ÷ 3 gives 6666, hence 66.66.
  const auto hundredths = static_cast<unsigned __int128>(used) * 10000 / totalBlocks;
  return static_cast<double>(hundredths) / 100;
}

double cpuUsagePercentage(uint64_t ticks, uint64_t uptimeMillis, uint64_t clkTCK) {
  const auto denominator = static_cast<unsigned __int128>(uptimeMillis) * clkTCK;
  if (denominator == 0) return 0;
  // One tick in 60000 ms at 100 ticks per second is 10^7 ÷ 6000000 = 1, hence 0.01 percent. 12000
  // ticks in the same window give 200, so several busy processors go beyond 100.
  const auto hundredths = static_cast<unsigned __int128>(ticks) * 10'000'000 / denominator;
  return static_cast<double>(hundredths) / 100;
}

int64_t StartCores() { return startCores; }

// Any failed reading means no object at all, as each one is needed for the first window. The
// collection loop logs the error and runs on without CPU and memory records.
std::expected<std::unique_ptr<ProcessUsage>, Error> NewProcessUsage(const HostPaths& paths) {
  auto clkTCK = getCLKTCK(paths);
  if (!clkTCK) {
    return std::unexpected(WrapWithMessage(clkTCK.error(), fmt::format("cannot monitor process usage without knowning CLK_TCK: {}", clkTCK.error())));
  }
  auto uptime = getUptime(paths);
  if (!uptime) {
    return std::unexpected(WrapWithMessage(uptime.error(), fmt::format("cannot monitor CPU usage without knowning the system uptime: {}", uptime.error())));
  }
  auto stat = getProcSelfStat(paths);
  if (!stat) {
    return std::unexpected(WrapWithMessage(stat.error(), fmt::format("cannot monitor CPU usage due to issue with reading /proc/self/stat: {}", stat.error())));
  }
  return std::make_unique<processUsage>(paths, *clkTCK, *uptime, *stat);
}

}  // namespace pivra::telemetry
