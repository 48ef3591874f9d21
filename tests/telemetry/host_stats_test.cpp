/*
 * Checks the figures read from the host in layers: the parsers on literal texts, the percentage
 * arithmetic on plain numbers, and ProcessUsage on fake files that change between calls.
 * ProcessUsage takes a baseline when it is created, Sample raises the memory peak, and Collect
 * measures processor time against the last successful reading and starts a new window. Errors are
 * compared by their full text. A last group runs against the live process and file system, where
 * only bounds and agreement between sources can be checked.
 */
#include "telemetry/host_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_proc.h"

namespace pivra::telemetry {
namespace {

using pivra::testing::FakeProc;
using pivra::testing::StatLine;

TEST(ProcSelfStat, ReadsTimesAndResidentSizeAfterTheName) {
  struct Case {
    std::string name;
  } cases[] = {{"agent"}, {"my agent"}, {"a) (b"}, {") ) ("}, {""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseLinuxProcSelfStat(StatLine(c.name, 321, 45, 678));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->UserTime, 321u);
    EXPECT_EQ(s->SystemTime, 45u);
    EXPECT_EQ(s->CPUTime(), 366u);
    EXPECT_EQ(s->RSSPages, 678u);
    // The file gives the resident size in pages; bytes are that count times the page size of the
    // running system.
    EXPECT_EQ(s->RSSBytes(), 678u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  }
}

// The first four rows lack structure: no parentheses, no closing one, or 21 fields after the name
// where the resident size is the 22nd. The last two have enough fields but a bad number, x as the
// user time and -3 as the resident size. The -1 earlier in those rows raises no error, so signed
// fields that are not needed are not parsed.
TEST(ProcSelfStat, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "/proc/self/stat: invalid syntax"},
      {"4242 agent S 1 2 3", "/proc/self/stat: invalid syntax"},
      {"4242 (agent S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22", "/proc/self/stat: invalid syntax"},
      {"4242 (agent) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", "/proc/self/stat: invalid syntax"},
      {"1 (a) S 1 1 1 0 -1 0 0 0 0 0 x 5 0 0 20 0 1 0 1 1 3", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"1 (a) S 1 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 1 1 -3 0", "strconv.ParseUint: parsing \"-3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parseLinuxProcSelfStat(c.text);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

// Fractions of a millisecond are dropped, not rounded: 12.3456 s is 12345.6 ms and gives 12345,
// and 0.0009 s gives 0.
TEST(ProcUptime, ParsesSecondsIntoCutMilliseconds) {
  struct Case {
    std::string text;
    uint64_t millis;
  } cases[] = {
      {"3168430.50 12345678.90\n", 3168430500},
      {"0.0009 1.00\n", 0},
      {"12.3456 1\n", 12345},
      {"7 7\n", 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ms = parseLinuxProcUptime(c.text);
    ASSERT_TRUE(ms.has_value()) << ms.error().Message();
    EXPECT_EQ(*ms, c.millis);
  }
}

// The first number must be followed by a blank, so a lone value is refused. A leading blank makes
// the first field empty. Negative values, and values too large for a double such as 1e400, are
// reported as out of range and not as bad syntax.
TEST(ProcUptime, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"12.5\n", "/proc/uptime: invalid syntax"},
      {"", "/proc/uptime: invalid syntax"},
      {"abc 1\n", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {" 12.5 1\n", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"-5.0 1\n", "strconv.ParseFloat: parsing \"-5.0\": value out of range"},
      {"1e400 1\n", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ms = parseLinuxProcUptime(c.text);
    ASSERT_FALSE(ms.has_value());
    EXPECT_EQ(ms.error().Message(), c.error);
  }
}

TEST(Percentages, AreTruncatedToHundredths) {
  struct Disk {
    uint64_t total, free;
    // Used space is total minus free: 2 of 3 is 66.666... percent and is cut to 66.66, where
    // rounding would give 66.67. A total of zero yields 0 instead of a division by zero.
    double percent;
  } disks[] = {{1000, 250, 75}, {3, 2, 33.33}, {3, 1, 66.66}, {0, 0, 0}, {10, 10, 0}, {7, 0, 100}};
  for (const auto& d : disks) {
    SCOPED_TRACE(d.total);
    EXPECT_DOUBLE_EQ(diskUsagePercentage(d.total, d.free), d.percent);
  }

  struct Cpu {
    uint64_t ticks, millis, clk;
    double percent;
  } cpus[] = {
      {1, 60'000, 100, 0.01},      // 1.666... hundredths, cut
      {6000, 60'000, 100, 100},    // one whole processor
      {24000, 60'000, 100, 400},   // several processors
      {5, 0, 100, 0},              // no uptime progress
      {5, 1000, 0, 0},             // no clock-tick rate
      {1, 3, 1000, 33.33},
  };
  for (const auto& c : cpus) {
    SCOPED_TRACE(c.ticks);
    // In the last row one tick at 1000 per second is 1 ms of processor time in 3 ms, so 33.33. A
    // zero uptime or tick rate would be a divisor, and both give 0.
    EXPECT_DOUBLE_EQ(cpuUsagePercentage(c.ticks, c.millis, c.clk), c.percent);
  }
}

TEST(ProcessUsage, MeasuresCpuShareAndPeakMemoryPerWindow) {
  FakeProc proc;
  proc.SetUptime("100.00 5.00\n");
  proc.SetStat(50, 50, 10);
  // The baseline is taken here: 100 ticks of processor time at 100 s of uptime.
  auto pu = NewProcessUsage(proc.Paths());
  ASSERT_TRUE(pu.has_value()) << pu.error().Message();
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

  // One tick of CPU time over 60 s: 1.666... hundredths of a percent.
  proc.SetUptime("160.00 5.00\n");
  proc.SetStat(51, 50, 30);
  ASSERT_FALSE((*pu)->Sample());
  proc.SetStat(51, 50, 20);
  auto r = (*pu)->Collect();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_DOUBLE_EQ(r->CPUUsagePercentage, 0.01);
  EXPECT_EQ(r->MaxMemoryBytes, 30 * page) << "the peak of the samples";

  // 6000 ticks over the next 60 s: one whole processor. The peak restarted.
  proc.SetUptime("220.00 5.00\n");
  // 3051 + 3050 is 6101 ticks, 6000 more than the 101 of the previous collection.
  proc.SetStat(3051, 3050, 5);
  r = (*pu)->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->CPUUsagePercentage, 100);
  EXPECT_EQ(r->MaxMemoryBytes, 5 * page) << "the collection's own reading";

  // A failed reading changes nothing: the next window still starts at 220 s.
  proc.SetStat("garbage");
  EXPECT_FALSE((*pu)->Collect().has_value());
  EXPECT_EQ((*pu)->Sample().Message(), "/proc/self/stat: invalid syntax");
  proc.SetUptime("280.00 5.00\n");
  proc.SetStat(3651, 3050, 5);
  r = (*pu)->Collect();
  ASSERT_TRUE(r.has_value());
  // 6701 ticks less 6101 is 600, or 6 s over the 60 s since uptime 220, hence 10 percent. Had the
  // failed collection moved the baseline, the share would differ.
  EXPECT_DOUBLE_EQ(r->CPUUsagePercentage, 10);
}

// Each row spoils one source and keeps the other two valid, so the prefix of the message tells
// which step of the creation failed. The texts are matched to the letter, spelling included.
TEST(ProcessUsage, CreationNamesWhatCouldNotBeRead) {
  struct Case {
    const char* what;
    std::string getconf, uptime, stat;
    std::string error;
  } cases[] = {
      {"getconf fails", "exit 3", "1.0 1.0\n", StatLine("a", 1, 1, 1),
       "cannot monitor process usage without knowning CLK_TCK: exit status 3"},
      {"getconf prints no number", "echo hello", "1.0 1.0\n", StatLine("a", 1, 1, 1),
       "cannot monitor process usage without knowning CLK_TCK: strconv.ParseUint: parsing \"hello\": invalid syntax"},
      {"uptime malformed", "echo 100", "1.0\n", StatLine("a", 1, 1, 1),
       "cannot monitor CPU usage without knowning the system uptime: /proc/uptime: invalid syntax"},
      {"stat malformed", "echo 100", "1.0 1.0\n", "1 (a) S 1",
       "cannot monitor CPU usage due to issue with reading /proc/self/stat: /proc/self/stat: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;
    proc.SetGetconf(c.getconf);
    proc.SetUptime(c.uptime);
    proc.SetStat(c.stat);
    auto pu = NewProcessUsage(proc.Paths());
    ASSERT_FALSE(pu.has_value());
    EXPECT_EQ(pu.error().Message(), c.error);
  }
}

TEST(ProcessUsage, GetconfOutputIsBoundedAndTrimmed) {
  FakeProc proc;
  proc.SetGetconf("printf '  250 \\n\\n'");
  auto clk = getCLKTCK(proc.Paths());
  ASSERT_TRUE(clk.has_value()) << clk.error().Message();
  // Blanks before the number and blank lines after it are removed before parsing.
  EXPECT_EQ(*clk, 250u);

  // An endless writer is cut off rather than read into memory.
  proc.SetGetconf("exec yes 1");
  clk = getCLKTCK(proc.Paths());
  ASSERT_FALSE(clk.has_value());
  // The message names /bin/getconf although another program was run through the paths, so that
  // name is fixed text.
  EXPECT_EQ(clk.error().Message(), "/bin/getconf printed more than 4096 bytes");

  HostPaths missing = proc.Paths();
  missing.getconf = proc.Dir() + "/no-such-getconf";
  EXPECT_FALSE(getCLKTCK(missing).has_value());
}

TEST(HostStats, LiveProcessAndFileSystem) {
  auto clk = getCLKTCK();
  ASSERT_TRUE(clk.has_value()) << clk.error().Message();
  // Two independent routes to the same value: the getconf program and the C library call.
  EXPECT_EQ(*clk, static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));

  auto stat = getProcSelfStat();
  ASSERT_TRUE(stat.has_value()) << stat.error().Message();
  EXPECT_GT(stat->RSSBytes(), 0u);

  auto boot = GetBootTime();
  ASSERT_TRUE(boot.has_value()) << boot.error().Message();
  EXPECT_LT(*boot, rt::WallClock().Now());

  auto pu = NewProcessUsage();
  ASSERT_TRUE(pu.has_value()) << pu.error().Message();
  EXPECT_FALSE((*pu)->Sample());
  auto r = (*pu)->Collect();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_GT(r->MaxMemoryBytes, 0u);
  // Very little uptime may pass between creation and collection, so a share of zero is a valid
  // outcome here.
  EXPECT_GE(r->CPUUsagePercentage, 0);

  pivra::testing::TempDir dir("pivra-disk");
  auto used = GetDiskUsage(dir.str());
  ASSERT_TRUE(used.has_value()) << used.error().Message();
  EXPECT_GE(*used, 0);
  EXPECT_LE(*used, 100);

  auto gone = GetDiskUsage(dir.str() + "/missing");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "statfs " + dir.str() + "/missing: no such file or directory");
  // An empty path is an error and is not taken as the current directory.
  EXPECT_FALSE(GetDiskUsage("").has_value());
}

TEST(HostStats, BootTimeIsNowMinusUptime) {
  FakeProc proc;
  proc.SetUptime("3600.50 1.0\n");
  rt::FakeClock clock;
  auto boot = GetBootTime(proc.Paths(), clock);
  ASSERT_TRUE(boot.has_value());
  // The fake clock does not move between the call and this line, so the difference is exact:
  // 3600.50 s is 3600500 ms.
  EXPECT_EQ(clock.Now() - *boot, std::chrono::milliseconds(3'600'500));
}

}  // namespace
}  // namespace pivra::telemetry
