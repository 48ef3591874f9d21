/*
 * Calls each collector directly with chosen times, where the real loop would pass the tick's time.
 * The usage, disk and ingest collectors share one pattern: a first successful call opens a window
 * and returns no events, and a later one reports from the previous success up to the time it is
 * given. Fake proc files supply the process figures. The ingest counter and the machine identifier
 * are process-wide, so tests drain the one and depend on the other not being set too early.
 */
#include "telemetry/collectors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "machineid/machineid.h"
#include "metrics/ingest.h"
#include "support/fake_proc.h"
#include "support/json_log.h"
#include "telemetry/agent_info.h"
#include "telemetry/metric_events.h"

namespace pivra::telemetry {
namespace {

using namespace std::chrono_literals;
using pivra::testing::FakeProc;

// Throws instead of asserting, because a function that returns a reference cannot use the fatal
// assertions; the test framework turns the exception into a failure that names the kind found. The
// reference lives only as long as the list holds the event, so it must not be used once that list
// is replaced.
template <class T>
const T& As(const MetricEvents& events, size_t i) {
  const T* e = dynamic_cast<const T*>(events.at(i).get());
  if (e == nullptr) throw std::runtime_error("event " + std::to_string(i) + " is " + events.at(i)->Kind());
  return *e;
}

const rt::Time t0 = rt::Time(std::chrono::milliseconds(1'700'000'000'000));

TEST(SystemCollector, DescribesTheAgentAndItsHost) {
  FakeProc proc;
  proc.SetUptime("100.25 3.0\n");
  rt::FakeClock clock;
  SystemCollector c("localConfig", {{"env", "prod"}, {"team", "a"}}, true, pivralog::Logger(), proc.Paths(), clock);

  auto got = c.Collect(rt::Context(), t0);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const auto& e = As<SystemEvent>(*got, 0);
  EXPECT_EQ(e.Timestamp, 1'700'000'000'000);
  EXPECT_EQ(e.Mode, "localConfig");
  // Two time sources meet here: Timestamp is the time passed to Collect, while the boot time is
  // the injected clock minus the uptime, 100.25 s being 100250 ms.
  EXPECT_EQ(e.BootTime, UnixMillis(clock.Now()) - 100'250);
  EXPECT_EQ(e.StartTime, UnixMillis(ProcessStartTime()));
  EXPECT_EQ(e.Version, Version());
  EXPECT_EQ(e.Hostname, Hostname());
  EXPECT_EQ(e.System, System());
  EXPECT_EQ(e.UserAgent, optional::Some(UserAgent()));
  EXPECT_EQ(e.Os, optional::Some("linux"));
  EXPECT_EQ(e.AllowRemoteCMD, optional::Some(true));
  EXPECT_EQ(e.Labels, optional::Some(std::map<std::string, std::string>{{"env", "prod"}, {"team", "a"}}));
  // Needs a process in which machineid::Init has not run before this test.
  EXPECT_FALSE(e.MachineId.IsDefined()) << "no machine identifier yet";

  // Once the identifier exists it is reported.
  pivra::testing::TempDir data("pivra-sys");
  ASSERT_FALSE(machineid::Init(data.str()));
  // The same collector is asked again, which shows that the identifier is looked up at each
  // collection and not fixed at construction.
  got = c.Collect(rt::Context(), t0 + 3600s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(As<SystemEvent>(*got, 0).MachineId, optional::Some(machineid::Get()));
  EXPECT_EQ(As<SystemEvent>(*got, 0).Timestamp, 1'700'003'600'000);
}

TEST(SystemCollector, WithoutUptimeReportsBootTimeZeroAndLeavesOutWhatIsUnset) {
  FakeProc proc;
  // Removed before the collector is built, since the uptime is read in the constructor: the log
  // line is checked below before Collect has been called.
  ASSERT_EQ(std::remove(proc.Paths().procUptime.c_str()), 0);
  auto capture = std::make_shared<pivra::testing::JSONLogCapture>();
  SystemCollector c("full", {}, false, pivralog::Logger(capture, pivralog::Level::Debug), proc.Paths());

  auto lines = capture->With("Could not obtain the boot time of the system. Reporting boot time as 0.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_NE(lines[0].value("error", "").find("uptime"), std::string::npos);

  auto got = c.Collect(rt::Context(), t0);
  ASSERT_TRUE(got.has_value());
  const auto& e = As<SystemEvent>(*got, 0);
  EXPECT_EQ(e.BootTime, 0);
  // The flag was passed as false, and that is reported by leaving the member undefined, not by a
  // defined false.
  EXPECT_FALSE(e.AllowRemoteCMD.IsDefined());
  EXPECT_EQ(e.Labels, optional::Some(std::map<std::string, std::string>{})) << "labels are always there";
}

TEST(CPUMemCollector, ReportsEachWindowAfterTheFirstCollection) {
  FakeProc proc;
  // Creation already takes a first reading of processor time and uptime, against which the next
  // collection is measured.
  auto c = CPUMemCollector::New(proc.Paths());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const int64_t page = ::sysconf(_SC_PAGESIZE);

  auto got = (*c)->Collect(rt::Context(), t0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty()) << "the first collection only remembers the time";

  proc.SetStat(100, 0, 40);
  // This sample sees 40 pages and the collection's own reading sees 20, so the reported maximum
  // has to come from the sample.
  ASSERT_FALSE((*c)->Sample());
  proc.SetUptime("1060.0 1.0\n");
  proc.SetStat(3100, 0, 20);
  got = (*c)->Collect(rt::Context(), t0 + 60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  const auto& cpu = As<CollectorCpuUsageEvent>(*got, 0);
  EXPECT_EQ(cpu.BucketStart, UnixMillis(t0));
  EXPECT_EQ(cpu.BucketEnd, UnixMillis(t0 + 60s));
  // From 100 to 3100 ticks is 3000, or 30 s at 100 ticks per second, over 60 s of uptime: 50
  // percent.
  EXPECT_DOUBLE_EQ(cpu.Avg, 50);
  EXPECT_EQ(cpu.Cores, StartCores());
  const auto& mem = As<CollectorMemoryUsageEvent>(*got, 1);
  EXPECT_EQ(mem.BucketStart, UnixMillis(t0));
  EXPECT_EQ(mem.Max, 40 * page);

  // A failed collection keeps the window open until the next success.
  proc.SetUptime("broken");
  EXPECT_FALSE((*c)->Collect(rt::Context(), t0 + 120s).has_value());
  proc.SetUptime("1180.0 1.0\n");
  got = (*c)->Collect(rt::Context(), t0 + 180s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  // The window starts at the last success, t0 + 60 s, and so covers the failed attempt at t0 + 120
  // s as well.
  EXPECT_EQ(As<CollectorCpuUsageEvent>(*got, 0).BucketStart, UnixMillis(t0 + 60s));
}

// The text stops after two fields behind the name, too short to hold the times and the resident
// size. Creation fails with the reason, so no collector exists that would fail on every call.
TEST(CPUMemCollector, IsNotMadeForANameTheStatFileCannotHold) {
  FakeProc proc;
  proc.SetStat("4242 (agent) S 1\n");
  auto c = CPUMemCollector::New(proc.Paths());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "cannot monitor CPU usage due to issue with reading /proc/self/stat: /proc/self/stat: invalid syntax");
}

TEST(DiskUsageCollector, ReportsTheDataDirectoryFromTheSecondCollection) {
  pivra::testing::TempDir dir("pivra-disk");
  DiskUsageCollector c(dir.str());
  auto got = c.Collect(rt::Context(), t0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());

  got = c.Collect(rt::Context(), t0 + 60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const auto& e = As<HostDiskUsageEvent>(*got, 0);
  EXPECT_EQ(e.Path, dir.str());
  EXPECT_EQ(e.BucketStart, UnixMillis(t0));
  EXPECT_EQ(e.BucketEnd, UnixMillis(t0 + 60s));
  auto direct = GetDiskUsage(dir.str());
  ASSERT_TRUE(direct.has_value());
  // The file system is in use by others, so two measurements may differ slightly; a tolerance of
  // one percentage point allows for that.
  EXPECT_NEAR(e.Max, *direct, 1.0);

  DiskUsageCollector missing("");
  // Failing on the very first call shows that the disk is read even when there is no window to
  // report yet.
  for (int i = 0; i < 2; i++) EXPECT_FALSE(missing.Collect(rt::Context(), t0).has_value());
}

// While the feature is unknown or disabled the counter is left alone, so its bytes are carried
// over into the next enabled window and are not lost.
TEST(IngestCollector, ReadsTheCounterOnlyWhileTheFeatureIsEnabled) {
  ServerFeature feature("reportMetrics");
  IngestCollector c(feature);
  metrics::GetAndResetIngestCounter();

  metrics::AddIngestCounter(7);
  auto got = c.Collect(rt::Context(), t0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty()) << "not yet known: nothing";

  feature.SetEnabled();
  got = c.Collect(rt::Context(), t0 + 60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty()) << "the first enabled call only starts the window";

  metrics::AddIngestCounter(5);
  got = c.Collect(rt::Context(), t0 + 120s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // The 7 added before the feature was known plus the 5 added since make 12: the call that opened
  // the window did not reset the counter.
  EXPECT_EQ(As<IngestEvent>(*got, 0).Sum, 12) << "bytes from before the window are included";
  EXPECT_EQ(As<IngestEvent>(*got, 0).BucketStart, UnixMillis(t0 + 60s));

  feature.SetDisabled();
  metrics::AddIngestCounter(3);
  got = c.Collect(rt::Context(), t0 + 180s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());

  feature.SetEnabled();
  got = c.Collect(rt::Context(), t0 + 780s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const auto& e = As<IngestEvent>(*got, 0);
  EXPECT_EQ(e.Sum, 3);
  EXPECT_EQ(e.BucketStart, UnixMillis(t0 + 120s)) << "the window spans the disabled time";
  EXPECT_EQ(e.BucketEnd, UnixMillis(t0 + 780s));
  // The enabled collection took the 3 bytes out of the counter, so none are left to be reported
  // twice.
  EXPECT_EQ(metrics::GetAndResetIngestCounter(), 0u);
}

}  // namespace
}  // namespace pivra::telemetry
