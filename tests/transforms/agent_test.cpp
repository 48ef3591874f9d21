// The agent binary with transforms in a file source's chain, delivering to
// the fake HEC receiver: the factory rows are the real ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "agent/receiver_agent.h"

namespace pivra::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "transforms-token";

class AgentTransformsTest : public ReceiverAgentTest {
 protected:
  AgentTransformsTest() : ReceiverAgentTest(kToken) {}

  // One file source with `transforms` (YAML list items) into a HEC sink.
  fs::path Config(const std::string& transforms) {
    const fs::path cfg = dir_ / "agent.yaml";
    WriteFile(cfg, "dataDirectory: " + data_.string() + "\nsources:\n  app:\n    type: file\n    include: [" +
                       (dir_ / "app.log").string() + "]\n    sink: hec\n    transforms:\n" + transforms +
                       "sinks:\n  hec:\n    type: hec\n    url: " + fake_->URL() + "\n    token: " + kToken +
                       "\n    queue:\n      type: memory\n");
    return cfg;
  }
};

TEST_F(AgentTransformsTest, StaticFieldsThenRegexFilterInConfigurationOrder) {
  WriteFile(dir_ / "app.log", "INFO start\nDEBUG noise\nWARN disk\nDEBUG more noise\n");
  // The filter sees the static field: it keeps the events whose added
  // "team" matches, which is every one, then drops DEBUG lines.
  const fs::path cfg = Config(
      "      - type: static_fields\n        fields: {team: '${PIVRA_TEST_TEAM}-x', source: overridden}\n"
      "      - type: regex_filter\n        field: team\n        pattern: ^core-x$\n        mode: include\n"
      "      - type: regex_filter\n        pattern: ^DEBUG\n        mode: exclude\n");
  Agent a(dir_, {"--cfg", cfg.string(), "--allow-insecure-http"}, {"PIVRA_TEST_TEAM=core"});
  ASSERT_TRUE(fake_->WaitForEvents(2, kPatience)) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();

  std::vector<std::string> got;
  for (const ReceivedEvent& e : fake_->Events()) {
    got.push_back(e.message + "|" + FieldOf(e, "team") + "|" + FieldOf(e, "source"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"INFO start|core-x|overridden", "WARN disk|core-x|overridden"}));
}

// The source alone fails, and is made again later; the configuration
// itself is applied.
TEST_F(AgentTransformsTest, ATransformThatCannotBeBuiltFailsItsSourceWithItsErrorNamed) {
  const fs::path cfg = Config("      - type: regex_filter\n        pattern: '('\n        mode: include\n");
  Agent a(dir_, {"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(a.WaitForStderr("Could not start source")) << a.Stderr();
  const std::string err = a.Stderr();
  EXPECT_THAT(err, Not(HasSubstr("Could not apply the configuration")));
  EXPECT_THAT(err, HasSubstr("\"message\":\"Could not start source; retrying after delay.\""));
  EXPECT_THAT(err, HasSubstr(R"(transform regex_filter: invalid regular expression \"(\": missing ): ()"));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

}  // namespace
}  // namespace pivra::testing
