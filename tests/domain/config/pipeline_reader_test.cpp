// The readers of whole texts: a configuration file and a delivered pipeline
// text, over values decoded from YAML.
#include "domain/config/pipeline_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/parse.h"
#include "domain/config/settings_readers.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Lines;

class PipelineReaderTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the defaults are in place
  // for every reader call below.
  static void SetUpTestSuite() { InitDefaults(); }

  static YAMLValue Decode(std::string_view text) {
    auto [doc, err] = ParseYAML(text);
    // An ASSERT macro returns without a value and so cannot stand in a function that returns one.
    // After a failed parse the test is marked failed but goes on with doc.
    EXPECT_FALSE(err) << err.Message();
    return doc;
  }
};

// The allowed levels in the order the message prints them; the whole line is compared, so a
// reordered list fails too.
const std::string kLevels = "[trace debug info warn error fatal panic disabled]";

TEST_F(PipelineReaderTest, ProblemsAcrossRecordsComeInReadingOrder) {
  // The order of the text is deliberately not the order of the problems: extra and logLevel are
  // written first, yet come after everything under fleetManagement.
  auto [got, problems] = UnmarshalConfig(Decode(R"(
extra: 1
logLevel: verbose
fleetManagement:
  mode: full
  tls:
    insecure: true
    foo: bar
  labels:
    - name: team
)"),
                                         Path{});
  // ElementsAre pins the sequence. Within tls the unknown key foo comes before the warning about
  // insecure, and a list entry is named by its index, so the first label is labels.0.
  EXPECT_THAT(Lines(problems),
              ElementsAre("fleetManagement.url: missing key (Error)", "fleetManagement.tls.foo: invalid field (Error)",
                          "fleetManagement.tls.insecure: " + std::string(kInsecureTLSWarning) + " (Informational)",
                          "fleetManagement.labels.0.value: missing key (Error)",
                          "logLevel: invalid value \"verbose\", must be one of: " + kLevels + " (Error)",
                          "extra: invalid field (Error)"));
  // The missing url is reported without undoing the choice of type: the mode alone decides which
  // alternative the union holds.
  EXPECT_TRUE(got.staticConfig.fleetManagement.Is<FleetManagementFull>());
}

TEST_F(PipelineReaderTest, ModeFullLeavesThePipelineKeysUnread) {
  // The pipeline keys here are well formed, so the only reason to refuse them is the mode.
  auto [got, problems] = UnmarshalConfig(Decode(R"(
fleetManagement: {mode: full, url: "https://fleet.example"}
settings: {maxEventSize: 5}
sources: {app: {type: file, sink: out, include: /var/log/app.log}}
sinks: {out: {type: loopback}}
)"),
                                         Path{});
  // Unknown keys are compared without regard to order, so this test does not depend on how they
  // are sequenced.
  EXPECT_THAT(Lines(problems), UnorderedElementsAre("settings: invalid field (Error)", "sources: invalid field (Error)",
                                                    "sinks: invalid field (Error)"));
  EXPECT_EQ(got.pipelineConfig, PipelineConfig{});  // no sources, no sinks, settings zero
}

// A refused mode leaves the union empty, which must not be mistaken for mode
// "full" (the spelling is close): the pipeline keys are still read.
TEST_F(PipelineReaderTest, RefusedModeStillReadsThePipelineKeys) {
  auto [got, problems] = UnmarshalConfig(Decode(R"(
fleetManagement: {mode: Full}
sources: {app: {type: file, sink: out}}
)"),
                                         Path{});
  // The missing include can only be noticed by reading the source. The sink "out" is not defined
  // either, but that draws no problem here: readers do not check references between records.
  EXPECT_THAT(Lines(problems), ElementsAre("fleetManagement.mode: unsupported mode \"Full\" (Error)",
                                           "sources.app.include: missing key (Error)"));
  EXPECT_TRUE(got.staticConfig.fleetManagement.Empty());
  EXPECT_FALSE(ReceivesRemoteConfig(got.staticConfig));
  // The source is kept in the result although its include is missing, and settings take their
  // defaults although the text has no such key.
  EXPECT_TRUE(got.pipelineConfig.sources.contains("app"));
  EXPECT_EQ(got.pipelineConfig.settings, DefaultSettings());
}

TEST_F(PipelineReaderTest, DeliveredTextReportsStaticKeysAndStillReadsPipelines) {
  // Even mode none, which changes nothing about where pipelines come from, is refused in a
  // delivered text: the key itself is not accepted there.
  auto [got, problems] = UnmarshalPipelineConfig(Decode(R"(
fleetManagement: {mode: none}
sinks: {out: {type: loopback}}
settings: {maxBatchSize: 7}
)"),
                                                 Path{});
  EXPECT_THAT(Lines(problems), ElementsAre("fleetManagement: invalid field (Error)"));
  EXPECT_TRUE(got.sinks.contains("out"));
  EXPECT_EQ(got.settings.maxBatchSize, 7);
  // Defaults apply key by key: setting maxBatchSize to 7 leaves maxEventSize at its own default of
  // 1048576.
  EXPECT_EQ(got.settings.maxEventSize, 1048576);
}

TEST_F(PipelineReaderTest, DeliveredEmptyMappingHasTheDefaults) {
  auto [got, problems] = UnmarshalPipelineConfig(Decode("{}"), Path{});
  EXPECT_THAT(Lines(problems), IsEmpty());
  // Settings is filled by position, maxEventSize first and maxBatchSize second.
  EXPECT_EQ(got, (PipelineConfig{{}, {}, Settings{1048576, 16777216}}));
}

TEST_F(PipelineReaderTest, TopLevelThatIsNotAMapping) {
  struct Case {
    std::string text;
    std::string problem;
  };
  // The path is empty at the top level, so the printed problem begins with the colon.
  for (const Case& c : std::vector<Case>{
           {"- a\n- b\n", ": invalid type []interface {}, wanted map (Error)"},
           {"42\n", ": invalid type int, wanted map (Error)"},
       }) {
    SCOPED_TRACE(c.text);
    auto file = UnmarshalConfig(Decode(c.text), Path{});
    EXPECT_THAT(Lines(file.problems), ElementsAre(c.problem));
    // A refused top level gives a default-constructed value whose settings are zero, unlike the
    // empty mapping above, which gets the default settings.
    EXPECT_EQ(file.value, Config{});
    auto pipeline = UnmarshalPipelineConfig(Decode(c.text), Path{});
    EXPECT_THAT(Lines(pipeline.problems), ElementsAre(c.problem));
    EXPECT_EQ(pipeline.value, PipelineConfig{});
  }
}

}  // namespace
}  // namespace pivra::config
