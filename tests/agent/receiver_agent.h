// End-to-end tests of the agent binary that deliver to the fake ingest
// receiver: AgentTest's fresh directory plus a receiver that takes one token.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent/agent_process.h"
#include "support/fake_ingest.h"

namespace pivra::testing {

class ReceiverAgentTest : public AgentTest {
 protected:
  explicit ReceiverAgentTest(std::string token) : token_(std::move(token)) {}

  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    auto fake = FakeIngest::Start({.token = token_});
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    fake_ = std::move(*fake);
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
    AgentTest::TearDown();
  }

  const std::string token_;
  std::unique_ptr<FakeIngest> fake_;
};

// The first value of field `key` of a received event; "<missing>" without one.
inline std::string FieldOf(const ReceivedEvent& e, const std::string& key) {
  for (const auto& [k, v] : e.fields) {
    if (k == key) return v;
  }
  return "<missing>";
}

}  // namespace pivra::testing
