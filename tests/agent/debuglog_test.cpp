// The agent binary shipping its own log from the PIVRA_DEBUG_LOG_*
// environment: lines since start-up reach the endpoint, a refused address
// is logged and the agent runs on, and the flush at the end gives up on an
// endpoint that never answers.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/agent_process.h"
#include "logship/debug_log_receiver.h"

namespace pivra::testing {
namespace {

class DebugLogAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    cfg_ = dir_ / "agent.yaml";
    // A file source that never gets a line: the run step has work to hold.
    WriteFile(cfg_, "dataDirectory: " + data_.string() + "\nsources:\n  app:\n    type: file\n    include: [" +
                        (dir_ / "app.log").string() + "]\n    sink: hec\nsinks:\n  hec:\n    type: hec\n    url: " +
                        rx_.URL() + "\n    token: t\n    queue:\n      type: memory\n");
  }
  std::vector<std::string> Env(const std::string& address) const {
    return {"PIVRA_DEBUG_LOG_ADDRESS=" + address, "PIVRA_DEBUG_LOG_TOKEN=shipping-token",
            "PIVRA_DEBUG_LOG_ALLOW_HTTP=true", "PIVRA_DEBUG_LOG_PROXY=none"};
  }
  Agent Start(const std::vector<std::string>& env) {
    return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"}, env);
  }

  DebugLogReceiver rx_;
  fs::path cfg_;
};

TEST_F(DebugLogAgentTest, ShipsItsLogFromStartUpToTheEnd) {
  Agent agent = Start(Env(rx_.URL()));
  // Logged before the log was set up: replayed into the ring, then shipped.
  ASSERT_TRUE(rx_.WaitForDelivered("Started with machine ID")) << agent.Stderr();
  ASSERT_TRUE(agent.WaitUntilRunning());
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0) << agent.Stderr();
  // The final flush took the lines of the shut-down too.
  EXPECT_NE(rx_.Delivered().find("\"message\":\"Log collector is shutting down\""), std::string::npos);
  const auto reqs = rx_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/api/v1/ingest/hec/raw?channel=collector");
  EXPECT_EQ(reqs[0].HeaderValue("Authorization"), "Bearer shipping-token");
  EXPECT_EQ(reqs[0].HeaderValue("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].inflateError, "");
  EXPECT_EQ(agent.Stderr().find("Timeout while flushing debug log on shutdown"), std::string::npos);
}

TEST_F(DebugLogAgentTest, ARefusedAddressIsLoggedAndTheAgentRunsOn) {
  Agent agent = Start(Env("ftp://127.0.0.1/"));
  ASSERT_TRUE(agent.WaitUntilRunning()) << agent.Stderr();
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("\"error\":\"could not setup log sender: "), std::string::npos) << err;
  EXPECT_NE(err.find("\"message\":\"Could not configure debug logging.\""), std::string::npos) << err;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_TRUE(rx_.Requests().empty());
}

TEST_F(DebugLogAgentTest, TheFlushAtTheEndGivesUpOnAnEndpointThatNeverAnswers) {
  rx_.Hang();
  Agent agent = Start(Env(rx_.URL()));
  ASSERT_TRUE(rx_.WaitForRequests(1)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitUntilRunning());
  const auto start = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0) << agent.Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(agent.Stderr().find("Timeout while flushing debug log on shutdown\n"), std::string::npos);
  // Bounded by the 5 s flush limit, well inside the 15 s forced exit.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(12));
}

}  // namespace
}  // namespace pivra::testing
