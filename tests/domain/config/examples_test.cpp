// The sample configurations under examples/: every one must be read and
// validated without a problem, with the default options (no plain HTTP), and
// must show the source or sink type its file name promises, so an example
// that drifts into another type, or one that a reader change starts to
// refuse, fails here rather than in a user's hands.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/env_expand.h"
#include "domain/config/invalid_config.h"
#include "domain/config/parse.h"
#include "example_files.h"

namespace pivra::config {
namespace {

namespace fs = std::filesystem;
using testing::ExampleFiles;
using testing::FakeEnv;
using testing::kExamples;

// The demo talks plain HTTP to a receiver on this machine, so it is read as
// the agent reads it there: with --allow-insecure-http.
ReadConfigOptions OptionsFor(const std::string& relative) {
  ReadConfigOptions opts;
  opts.AllowInsecureHTTP = relative == "demo.yaml";
  return opts;
}

// Reads an example as the agent reads its file at start, failing the test
// with every problem when it is refused.
std::optional<ParsedConfig> Read(const std::string& relative) {
  ScopedEnvLookup env(FakeEnv);
  Context ctx = NewConfigContext(OptionsFor(relative));
  auto [parsed, err] = ctx.Init(testing::ReadExample(relative));
  if (err) {
    const auto* invalid = err.As<ErrInvalidConfig>();
    ADD_FAILURE() << relative << ": " << err.Message() << "\n"
                  << (invalid != nullptr ? invalid->problems().String() : "");
    return std::nullopt;
  }
  return parsed;
}

class ExamplesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDefaults(); }
};

TEST_F(ExamplesTest, EveryTypeHasAnExample) {
  const std::vector<std::string> files = ExampleFiles();
  std::vector<std::string> want = {"agent.yaml"};
  for (const char* type : {"file", "journald", "cmd", "internal", "syslog", "syslog_tls", "mysql", "postgres",
                           "mssql", "oracle"}) {
    want.push_back(fmt::format("sources/{}.yaml", type));
  }
  for (const char* type : {"pivra", "tessary", "hec", "loopback"}) {
    want.push_back(fmt::format("sinks/{}.yaml", type));
  }
  for (const auto& name : want) {
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << "no example " << name;
  }
}

// sources/<type>.yaml must hold a source of that type, sinks/<type>.yaml a
// sink of that type; any other file only has to be accepted.
TEST_F(ExamplesTest, EveryExampleIsAcceptedAsTheTypeItNames) {
  const std::vector<std::string> files = ExampleFiles();
  ASSERT_FALSE(files.empty()) << "no examples under " << kExamples;
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const auto parsed = Read(file);
    if (!parsed) continue;
    // Examples are meant to be copied: none should teach a deprecated setting.
    EXPECT_TRUE(parsed->warnings.empty()) << parsed->warnings.String();

    const PipelineConfig& pipeline = parsed->config.pipelineConfig;
    EXPECT_FALSE(pipeline.sources.empty());
    EXPECT_FALSE(pipeline.sinks.empty());
    const fs::path path(file);
    const std::string dir = path.parent_path().generic_string();
    const std::string type = path.stem().string();
    if (dir == "sources") {
      EXPECT_TRUE(std::any_of(pipeline.sources.begin(), pipeline.sources.end(),
                              [&](const auto& s) { return s.second.SourceType() == type; }))
          << "no source of type " << type;
    } else if (dir == "sinks") {
      EXPECT_TRUE(std::any_of(pipeline.sinks.begin(), pipeline.sinks.end(),
                              [&](const auto& s) { return s.second.SinkType() == type; }))
          << "no sink of type " << type;
    } else {
      EXPECT_EQ(dir, "") << "examples live in sources/, sinks/ or the top directory";
    }
  }
}

// The bundled example: files tailed into a pivra sink through a memory
// queue, runnable from a checkout, its token taken from the environment.
TEST_F(ExamplesTest, AgentExampleShipsFilesToPivra) {
  const auto parsed = Read("agent.yaml");
  ASSERT_TRUE(parsed);
  const Config& config = parsed->config;
  EXPECT_EQ(config.staticConfig.fleetManagement.FleetManagementMode(), "none");
  ASSERT_TRUE(config.staticConfig.dataDirectory.IsDefined());
  EXPECT_EQ(config.staticConfig.dataDirectory.OrZero(), "./data");

  ASSERT_EQ(config.pipelineConfig.sources.size(), 1u);
  const Source& source = config.pipelineConfig.sources.begin()->second;
  EXPECT_EQ(source.SourceType(), "file");
  ASSERT_EQ(config.pipelineConfig.sinks.size(), 1u);
  const auto& [sinkName, sink] = *config.pipelineConfig.sinks.begin();
  EXPECT_EQ(source.CommonSource().sink, sinkName);
  ASSERT_TRUE(sink.Is<SinkPivra>());
  const SinkPivra& pivra = sink.Get<SinkPivra>();
  EXPECT_EQ(pivra.common.queue.QueueType(), "memory");
  EXPECT_EQ(pivra.httpSink.token, "env:PIVRA_TOKEN");
}

}  // namespace
}  // namespace pivra::config
