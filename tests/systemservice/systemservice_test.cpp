#include "systemservice/systemservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "rt/context.h"
#include "support/fake_systemd.h"
#include "systemservice/library.h"

namespace pivra::systemservice {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* kUnit = "pivra-vez-iravorodi.service";

// Points the system bus at `address` for one test and restores it after
// (set while the test process has no other threads).
class ScopedBusAddress {
 public:
  explicit ScopedBusAddress(const std::string& address) {
    if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~ScopedBusAddress() {
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testing::FakeSystemd::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    bus_.emplace(fake_->Address());
  }
  void TearDown() override { bus_.reset(); }

  // A context that ends, at the latest, long after any answer of the fake:
  // a wait that should not happen fails the test instead of hanging it.
  static std::pair<rt::Context, rt::CancelFunc> bounded() { return rt::WithTimeout(rt::Context(), 10s); }

  std::unique_ptr<testing::FakeSystemd> fake_;
  std::optional<ScopedBusAddress> bus_;
};

using JobFunc = Error (*)(const rt::Context&, const std::string&, std::string*);

struct JobCase {
  const char* name;
  JobFunc op;
  const char* method;
  bool activeBefore;
  bool activeAfter;
  // What a job that ends "failed" prints, or the error it returns.
  const char* failureText;
  bool failureIsError;
};

const JobCase kJobCases[] = {
    {"stop", &StopService, "StopUnit", true, false, "Could not stop systemd service pivra-vez-iravorodi.service: failed",
     false},
    {"start", &StartService, "RestartUnit", false, true,
     "could not start systemd service pivra-vez-iravorodi.service: failed", true},
};

// One stop or restart of `unit`: its error, the job's result and what it
// printed on standard error.
struct JobRun {
  Error err;
  std::string result = "untouched";
  std::string printed;
};

JobRun run(const JobCase& c, const rt::Context& ctx, const std::string& unit = kUnit) {
  JobRun r;
  ::testing::internal::CaptureStderr();
  r.err = c.op(ctx, unit, &r.result);
  r.printed = ::testing::internal::GetCapturedStderr();
  return r;
}

void expectDone(const JobRun& r) {
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.result, "done");
  EXPECT_EQ(r.printed, "");
}

TEST_F(ServiceControl, JobsEndDoneAndChangeTheUnit) {
  for (const JobCase& c : kJobCases) {
    SCOPED_TRACE(c.name);
    fake_->AddUnit(kUnit, c.activeBefore);
    auto [ctx, cancel] = bounded();
    expectDone(run(c, ctx));
    EXPECT_EQ(fake_->UnitActive(kUnit), c.activeAfter);
  }
  EXPECT_THAT(fake_->Calls(), ElementsAre(std::string("StopUnit ") + kUnit, std::string("RestartUnit ") + kUnit));
}

TEST_F(ServiceControl, RestartOfARunningUnitKeepsItRunning) {
  fake_->AddUnit(kUnit, true);
  auto [ctx, cancel] = bounded();
  expectDone(run(kJobCases[1], ctx));
  EXPECT_TRUE(fake_->UnitActive(kUnit));
  EXPECT_THAT(fake_->Calls(), ElementsAre(std::string("RestartUnit ") + kUnit));
}

// A job's end reported after the reply that names the job, and other jobs'
// ends before it (before and after that reply) are not taken for it.
TEST_F(ServiceControl, OtherJobsResultsAreIgnored) {
  fake_->AddUnit(kUnit, true);
  fake_->SetForeignJobFirst(true);
  for (auto delay : {0ms, 50ms}) {
    SCOPED_TRACE(delay.count());
    fake_->SetJobDelay(delay);
    for (const JobCase& c : kJobCases) {
      SCOPED_TRACE(c.name);
      auto [ctx, cancel] = bounded();
      expectDone(run(c, ctx));
      EXPECT_EQ(fake_->UnitActive(kUnit), c.activeAfter);
    }
  }
}

// A stop that failed is only printed; a restart that failed is an error.
TEST_F(ServiceControl, FailedJobs) {
  fake_->SetNextJobResult("failed");
  for (const JobCase& c : kJobCases) {
    SCOPED_TRACE(c.name);
    fake_->AddUnit(kUnit, c.activeBefore);
    auto [ctx, cancel] = bounded();
    const JobRun r = run(c, ctx);
    EXPECT_EQ(r.printed, c.failureIsError ? "" : std::string(c.failureText) + "\n");
    EXPECT_EQ(r.err.Message(), c.failureIsError ? c.failureText : "<nil>");
    EXPECT_EQ(r.result, "failed");
    EXPECT_EQ(fake_->UnitActive(kUnit), c.activeBefore);
  }
}

// The manager's error comes back as it is, without waiting for a job (none
// would ever end here).
TEST_F(ServiceControl, UnknownUnitFailsWithTheManagersError) {
  fake_->SetJobDelay(std::nullopt);
  auto [ctx, cancel] = bounded();
  for (const JobCase& c : kJobCases) {
    SCOPED_TRACE(c.name);
    const JobRun r = run(c, ctx, "missing.service");
    EXPECT_EQ(r.err.Message(), "Unit missing.service not loaded.");
    EXPECT_EQ(r.result, "untouched");
    EXPECT_EQ(r.printed, "");
  }
  EXPECT_EQ(AutoStartService(ctx, "missing.service").Message(), "Unit missing.service not loaded.");
  EXPECT_FALSE(ctx.Done());
}

TEST_F(ServiceControl, ZeroJobIDIsRefused) {
  fake_->AddUnit(kUnit, true);
  fake_->SetNextJobID(0);
  fake_->SetJobDelay(std::nullopt);
  auto [ctx, cancel] = bounded();
  EXPECT_EQ(StopService(ctx, kUnit).Message(), "invalid job id returned");
  EXPECT_FALSE(ctx.Done());
}

TEST_F(ServiceControl, EnableSucceedsAlsoWhenEnabled) {
  fake_->AddUnit(kUnit, false, false);
  auto [ctx, cancel] = bounded();
  for (int i = 0; i < 2; i++) {
    const Error err = AutoStartService(ctx, kUnit);
    ASSERT_FALSE(err) << i << ": " << err.Message();
    EXPECT_TRUE(fake_->UnitEnabled(kUnit));
  }
  EXPECT_FALSE(fake_->UnitActive(kUnit));
  EXPECT_THAT(fake_->Calls(),
              ElementsAre(std::string("EnableUnitFiles ") + kUnit, std::string("EnableUnitFiles ") + kUnit));
}

// A job that never ends, and calls that are never answered, end with the
// context's error.
TEST_F(ServiceControl, WaitsEndWithTheContext) {
  fake_->AddUnit(kUnit, true);
  fake_->SetJobDelay(std::nullopt);
  for (const JobCase& c : kJobCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 200ms);
    const Error err = c.op(ctx, kUnit, nullptr);
    EXPECT_TRUE(err.Is(rt::ErrDeadlineExceeded)) << err.Message();
  }
  EXPECT_TRUE(fake_->UnitActive(kUnit));  // the jobs go on in the manager

  fake_->SetHangReplies(true);
  {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 200ms);
    const Error err = AutoStartService(ctx, kUnit);
    EXPECT_TRUE(err.Is(rt::ErrDeadlineExceeded)) << err.Message();
  }
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Context());
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    const Error err = StopService(ctx, kUnit);
    EXPECT_TRUE(err.Is(rt::ErrCanceled)) << err.Message();
  }
}

TEST(ServiceControlWithoutBus, EveryCallFailsToConnect) {
  ScopedBusAddress bus("unix:path=/nonexistent-pivra-bus/system_bus_socket");
  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 30s);
  for (const Error& err : {StopService(ctx, kUnit), StartService(ctx, kUnit), AutoStartService(ctx, kUnit)}) {
    EXPECT_EQ(err.Message(), "could not connect to the system bus: no such file or directory");
  }
}

TEST(BusLibraryLoad, NamesWhatIsMissing) {
  auto missing = LoadBusLibrary("libpivra-missing.so.0");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("could not load \"libpivra-missing.so.0\": "));

  auto lacking = LoadBusLibrary("libc.so.6");
  ASSERT_FALSE(lacking);
  EXPECT_THAT(lacking.error().Message(),
              StartsWith("could not load \"libc.so.6\": error resolving symbol \"sd_bus_open_system\": "));

  auto real = LoadBusLibrary(kBusLibraryName);
  EXPECT_TRUE(real) << real.error().Message();
}

}  // namespace
}  // namespace pivra::systemservice
