// The limits a syslog source runs with (its own maximum event size can only
// lower the queue's), and the gate that tells it to stop reading and whose
// holds the end of its generation waits for.
#include "controller/syslog_setup.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "controller/generation.h"

namespace {

using namespace pivra;

TEST(SyslogLimits, SourceEventSizeOnlyLowers) {
  const domain::UpstreamLimits queue{.MaxBatchSize = 1000, .MaxEventSize = 100};
  EXPECT_EQ(controller::syslogLimits(queue, {}), queue);
  EXPECT_EQ(controller::syslogLimits(queue, optional::Some<int64_t>(500)), queue);
  EXPECT_EQ(controller::syslogLimits(queue, optional::Some<int64_t>(40)),
            (domain::UpstreamLimits{.MaxBatchSize = 1000, .MaxEventSize = 40}));
  // Without a queue limit the source's value holds.
  EXPECT_EQ(controller::syslogLimits({.MaxBatchSize = 1000}, optional::Some<int64_t>(40)),
            (domain::UpstreamLimits{.MaxBatchSize = 1000, .MaxEventSize = 40}));
}

// Push sources learn when their generation asks for nothing more.
TEST(RequestGate, OnCloseRunsOnceAtClose) {
  controller::RequestGate gate;
  int early = 0, late = 0;
  gate.OnClose([&] { early++; });
  EXPECT_EQ(early, 0);
  gate.Close();
  EXPECT_EQ(early, 1);
  EXPECT_FALSE(gate.Open());
  gate.OnClose([&] { late++; });  // closed already: at once
  EXPECT_EQ(late, 1);
  gate.Close();
  EXPECT_EQ(early, 1);
}

// The end of a generation waits for the sources that hold its gate.
TEST(RequestGate, WaitsForEveryHold) {
  controller::RequestGate gate;
  EXPECT_TRUE(gate.WaitForHolds(rt::Context()));
  auto first = gate.Hold();
  auto second = gate.Hold();
  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), std::chrono::milliseconds(20));
  EXPECT_FALSE(gate.WaitForHolds(ctx)) << "two holds left";
  first();
  first();  // a second release does nothing
  auto [ctx2, cancel2] = rt::WithTimeout(rt::Context(), std::chrono::milliseconds(20));
  EXPECT_FALSE(gate.WaitForHolds(ctx2)) << "one hold left";
  std::thread later([&] { second(); });
  EXPECT_TRUE(gate.WaitForHolds(rt::Context()));
  later.join();
}

}  // namespace
