// The limits a syslog source runs with (its own maximum event size can only
// lower the queue's), and the gate that tells it to stop reading.
#include "controller/syslog_setup.h"

#include "controller/generation.h"

#include <gtest/gtest.h>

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

}  // namespace
