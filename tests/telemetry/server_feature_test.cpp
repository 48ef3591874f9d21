/*
 * Follows a ServerFeature through its three states, unknown, enabled and disabled, and checks the
 * log line that its constructor and each setter call write. The feature is given no logger, so the
 * fixture swaps the process-wide one for a capture and puts the old one back afterwards.
 */
#include "telemetry/server_feature.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pivralog/logger.h"
#include "support/json_log.h"

namespace pivra::telemetry {
namespace {

// Routes the process logger into a capture for the life of the fixture.
class ServerFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override { pivralog::SetProcessLogger(pivralog::Logger(log_, pivralog::Level::Trace)); }
  void TearDown() override { pivralog::SetProcessLogger(saved_); }

  // (message, name) of every info line.
  std::vector<std::pair<std::string, std::string>> InfoLines() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : log_->Lines()) {
      EXPECT_EQ(l.value("level", ""), "info");
      out.emplace_back(l.value("message", ""), l.value("name", ""));
    }
    return out;
  }

  // Read while the fixture is constructed, which is before SetUp replaces the process logger; read
  // any later, it would save the capture instead.
  pivralog::Logger saved_ = pivralog::L();
  std::shared_ptr<testing::JSONLogCapture> log_ = std::make_shared<testing::JSONLogCapture>();
};

TEST_F(ServerFeatureTest, StartsUnknownThenFollowsEverySetterAndLogsEachCall) {
  ServerFeature f("reportMetrics");
  EXPECT_FALSE(f.IsEnabled());
  EXPECT_FALSE(f.IsDisabled());

  f.SetEnabled();
  // The repeated call changes no state but must still be logged, hence two equal "enabled" lines
  // below.
  f.SetEnabled();
  EXPECT_TRUE(f.IsEnabled());
  EXPECT_FALSE(f.IsDisabled());

  f.SetDisabled();
  EXPECT_TRUE(f.IsDisabled());
  EXPECT_FALSE(f.IsEnabled());

  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(InfoLines(), (Lines{{"initializing server feature", "reportMetrics"},
                                {"server feature enabled", "reportMetrics"},
                                {"server feature enabled", "reportMetrics"},
                                {"server feature disabled", "reportMetrics"}}));
}

}  // namespace
}  // namespace pivra::telemetry
