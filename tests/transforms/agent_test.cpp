// The agent binary with transforms in a file source's chain, delivering to
// the fake HEC receiver: the factory rows are the real ones. The Kubernetes
// transform talks to the fake API server with the service account's files
// in a private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/receiver_agent.h"
#include "support/fake_kube.h"
#include "support/test_ca.h"
#include "transforms/kubernetes_fixtures.h"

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

// Many containers start while the API answers each of their pods in 0.5 s:
// their files' first batches wait for their look-ups, on no reading thread,
// so a line of a pod answered before arrives while most of their look-ups
// are still to be answered, with its pod's fields; every line arrives once.
TEST_F(AgentTransformsTest, ASlowAPIHoldsUpNoFileOfAPodAnsweredBefore) {
  if (RunShell("unshare -m true 2>/dev/null").status != 0) {
    GTEST_SKIP() << "private mount namespaces are not permitted here (the test needs root)";
  }
  auto ca = TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto kube =
      FakeKube::Start({.token = "sa-token", .certPEM = (*ca)->ServerCertPEM(), .keyPEM = (*ca)->ServerKeyPEM()});
  ASSERT_TRUE(kube.has_value()) << kube.error().Message();
  // The service account's files, where the agent reads them, in its own
  // mount namespace only.
  const fs::path run = dir_ / "run";
  const fs::path account = run / "secrets" / "kubernetes.io" / "serviceaccount";
  fs::create_directories(account);
  WriteFile(account / "token", "sa-token");
  WriteFile(account / "ca.crt", (*ca)->CACertPEM());
  const fs::path logs = dir_ / "containers";
  fs::create_directories(logs);

  using kubernetes::testing::PodJSON;
  (*kube)->AddPod("default", "good", PodJSON("default", "good", "app", "abc"));
  constexpr int kSlow = 400;
  for (int i = 0; i < kSlow; ++i) {
    const std::string pod = "slow-" + std::to_string(i);
    (*kube)->SetAnswer("default", pod,
                       {.body = PodJSON("default", pod, "c", "0"), .delay = std::chrono::milliseconds(500)});
  }
  const fs::path good = logs / "good_default_app-abc.log";
  WriteFile(good, "good 0\n");

  const fs::path cfg = dir_ / "agent.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() + "\nsources:\n  pods:\n    type: file\n    include: [" +
                     (logs / "*.log").string() + "]\n    sink: hec\n    transforms:\n      - type: kubernetes\n" +
                     "sinks:\n  hec:\n    type: hec\n    url: " + fake_->URL() + "\n    token: " + kToken +
                     "\n    queue:\n      type: memory\n      flushTimeOutInMillisecond: 10\n");
  Agent a(dir_, {"--cfg", cfg.string(), "--allow-insecure-http"},
          {"KUBERNETES_SERVICE_HOST=127.0.0.1", "KUBERNETES_SERVICE_PORT_HTTPS=" + std::to_string((*kube)->Port())},
          {"unshare", "-m", "sh", "-c", "mount --bind " + run.string() + " /run && exec \"$0\" \"$@\""});
  auto podOf = [&](const std::string& line) -> std::optional<std::string> {
    for (const ReceivedEvent& e : fake_->Events()) {
      if (e.message == line) return FieldOf(e, "kubernetes.pod_name");
    }
    return std::nullopt;
  };
  ASSERT_TRUE(PollUntil([&] { return podOf("good 0").has_value(); })) << a.Stderr();
  EXPECT_EQ(podOf("good 0"), "good");

  // The slow pods' containers start; once their look-ups are under way, the
  // good pod writes a line.
  for (int i = 0; i < kSlow; ++i) {
    WriteFile(logs / ("slow-" + std::to_string(i) + "_default_c-0.log"), "slow " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(PollUntil([&] { return (*kube)->Requests().size() >= 1 + 16; })) << a.Stderr();
  std::ofstream(good, std::ios::app) << "good 1\n";
  ASSERT_TRUE(PollUntil([&] { return podOf("good 1").has_value(); })) << a.Stderr();
  const size_t answered = (*kube)->Answered().size() - 1;
  EXPECT_EQ(podOf("good 1"), "good");
  // 8 at a time in 0.5 s each, the slow pods' answers take 25 s in all.
  EXPECT_LT(answered, kSlow / 2) << "of " << kSlow << " slow pods answered";

  ASSERT_TRUE(fake_->WaitForEvents(kSlow + 2, kPatience)) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  std::multiset<std::string> lines;
  for (const ReceivedEvent& e : fake_->Events()) lines.insert(e.message);
  std::multiset<std::string> want = {"good 0", "good 1"};
  for (int i = 0; i < kSlow; ++i) want.insert("slow " + std::to_string(i));
  EXPECT_EQ(lines, want);
  EXPECT_THAT(a.Stderr(), Not(HasSubstr("\"level\":\"error\"")));
}

}  // namespace
}  // namespace pivra::testing
