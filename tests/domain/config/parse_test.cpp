// The parse context: a file read once at start, later texts read the way
// that file decided, and the two kinds of failure kept apart.
#include "domain/config/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/env_expand.h"
#include "domain/config/invalid_config.h"
#include "domain/config/settings_readers.h"
#include "support/hostile_yaml.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Lines;

const std::string kInsecureFlag = "insecure configuration flag is enabled (Informational)";
const std::string kInsecureTLS = std::string(kInsecureTLSWarning) + " (Informational)";

class ParseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDefaults(); }

  // The problems of an ErrInvalidConfig, failing the test on any other error.
  static std::vector<std::string> Rejected(const Error& err) {
    const auto* invalid = err.As<ErrInvalidConfig>();
    EXPECT_NE(invalid, nullptr) << err.Message();
    if (invalid == nullptr) return {};
    EXPECT_EQ(err.Message(), "invalid configuration");
    return Lines(invalid->problems());
  }

  // A context initialised with `text`, which must be accepted.
  static Context Managed(std::string_view text, ReadConfigOptions options = {}) {
    Context ctx = NewConfigContext(options);
    auto [parsed, err] = ctx.Init(text);
    EXPECT_FALSE(err) << err.Message();
    return ctx;
  }
};

TEST_F(ParseTest, EmptyTextIsTheDefaultConfiguration) {
  for (std::string_view text : {"", "# nothing here\n", "~\n"}) {
    SCOPED_TRACE(text);
    Context ctx;
    auto [parsed, err] = ctx.Init(text);
    ASSERT_FALSE(err) << err.Message();
    Config want;
    want.staticConfig.fleetManagement = FleetManagementNone{};
    want.staticConfig.api = LocalAPI{LocalAPIListenerAuto{}, true};
    want.pipelineConfig.settings = Settings{1048576, 16777216};
    EXPECT_EQ(parsed.config, want);
    EXPECT_TRUE(parsed.warnings.empty());
    EXPECT_EQ(ctx.staticConfig(), want.staticConfig);
    EXPECT_FALSE(ctx.isManaged());
  }
}

TEST_F(ParseTest, DecodingErrorsAreNotInvalidConfigurations) {
  for (std::string_view text : {"sources: [\n", "- a\n- b\n", "just text\n"}) {
    SCOPED_TRACE(text);
    Context ctx;
    auto [parsed, err] = ctx.Init(text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<ErrInvalidConfig>(), nullptr);
    EXPECT_EQ(err.Message().rfind("yaml: ", 0), 0u) << err.Message();
    EXPECT_EQ(parsed.config, Config{});
  }
}

TEST_F(ParseTest, ReadingErrorsStopBeforeValidation) {
  Context ctx;
  // The undefined sink would be a validation error; reading fails first.
  auto [parsed, err] = ctx.Init("logLevel: loud\nsources: {a: {type: syslog, mode: udp, sink: none}}\n");
  EXPECT_THAT(Rejected(err),
              ElementsAre("logLevel: invalid value \"loud\", must be one of: "
                          "[trace debug info warn error fatal panic disabled] (Error)"));
  EXPECT_EQ(parsed.config, Config{});
}

TEST_F(ParseTest, ValidationErrorsCarryTheReadingWarningsFirst) {
  Context ctx;
  auto [parsed, err] = ctx.Init(R"(
logLevel: debug
sinks: {h: {type: hec, url: 'https://h', token: t, tls: {insecure: true}}}
sources: {a: {type: syslog, mode: udp, sink: H}}
)");
  EXPECT_THAT(Rejected(err), ElementsAre("sinks.h.tls.insecure: " + kInsecureTLS,
                                         "sources.a.sink: source references an undefined sink \"H\". (Error)"));
  EXPECT_EQ(parsed.config, Config{});
  EXPECT_EQ(ctx.staticConfig(), StaticConfig{});  // a failed Init keeps nothing
}

TEST_F(ParseTest, WarningsAloneAreAccepted) {
  Context ctx;
  auto [parsed, err] = ctx.Init(R"(
flags: {allowInsecureHTTP: true}
sinks: {h: {type: hec, url: 'http://h', token: t, tls: {insecure: true}}}
)");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(Lines(parsed.warnings), ElementsAre("sinks.h.tls.insecure: " + kInsecureTLS,
                                                  "allowInsecureHTTP: " + kInsecureFlag));
  EXPECT_TRUE(parsed.config.pipelineConfig.sinks.contains("h"));
}

TEST_F(ParseTest, ModeFullMakesTheContextManaged) {
  Context refused;
  auto [_, err] = refused.Init("fleetManagement: {mode: full, url: 'https://f'}\nsources: {}\n");
  EXPECT_THAT(Rejected(err), ElementsAre("sources: invalid field (Error)"));
  EXPECT_FALSE(refused.isManaged());

  Context ctx;
  auto [parsed, ok] = ctx.Init("fleetManagement: {mode: full, url: 'https://f'}\n");
  ASSERT_FALSE(ok) << ok.Message();
  EXPECT_TRUE(ctx.isManaged());
  EXPECT_TRUE(ReceivesRemoteConfig(ctx.staticConfig()));
  EXPECT_EQ(parsed.config.pipelineConfig, PipelineConfig{});
}

TEST_F(ParseTest, ManagedContextReadsDeliveredTexts) {
  const Context ctx = Managed("fleetManagement: {mode: full, url: 'https://f'}\n");

  auto [staticKey, err] = ctx.Parse("logLevel: info\n");
  EXPECT_THAT(Rejected(err), ElementsAre("logLevel: invalid field (Error)"));

  const std::string text = R"(
sinks: {h: {type: hec, url: 'https://h', token: t}}
sources: {c: {type: cmd, sink: h, cmd: date, mode: scheduled}}
settings: {maxEventSize: 10}
)";
  auto [cmd, refused] = ctx.Parse(text);
  EXPECT_THAT(Rejected(refused), ElementsAre("sources.c: source type 'cmd' is not allowed (Error)"));
  EXPECT_EQ(cmd.pipelineConfig, PipelineConfig{});

  // The stored file's flag, or the caller's switch, allows them.
  for (const Context& allowing :
       {Managed("fleetManagement: {mode: full, url: 'https://f'}\nflags: {allowRemoteCMD: true}\n"),
        Managed("fleetManagement: {mode: full, url: 'https://f'}\n", {.AllowRemoteCMD = true})}) {
    auto [parsed, ok] = allowing.Parse(text);
    ASSERT_FALSE(ok) << ok.Message();
    EXPECT_TRUE(parsed.pipelineConfig.sources.contains("c"));
    EXPECT_EQ(parsed.pipelineConfig.settings, (Settings{10, 16777216}));
    EXPECT_THAT(Lines(parsed.warnings), IsEmpty());  // the flag warned when the file was read
    EXPECT_THAT(parsed.restartKeys, IsEmpty());
  }
}

TEST_F(ParseTest, UnmanagedContextRereadsWholeFiles) {
  const Context ctx = Managed("logLevel: info\n");

  // The new file's flags apply to its own validation; the static half is not
  // applied, and the keys that would need a restart are named.
  auto [parsed, err] = ctx.Parse(R"(
logLevel: debug
flags: {allowInsecureHTTP: true}
api: {enabled: false}
sinks: {h: {type: hec, url: 'http://h', token: t}}
)");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(Lines(parsed.warnings), ElementsAre("allowInsecureHTTP: " + kInsecureFlag));
  EXPECT_TRUE(parsed.pipelineConfig.sinks.contains("h"));
  EXPECT_THAT(parsed.restartKeys, ElementsAre("logLevel", "api"));
  EXPECT_FALSE(ctx.staticConfig().flags.allowInsecureHTTP);
  EXPECT_EQ(ctx.staticConfig().logLevel, optional::Some(LogLevel("info")));

  // A re-read file that turned to mode "full" yields no pipelines.
  auto [full, ok] = ctx.Parse("logLevel: info\nfleetManagement: {mode: full, url: 'https://f'}\n");
  ASSERT_FALSE(ok) << ok.Message();
  EXPECT_EQ(full.pipelineConfig, PipelineConfig{});
  EXPECT_THAT(full.restartKeys, ElementsAre("fleetManagement"));
  EXPECT_FALSE(ctx.isManaged());
}

// The expanded texts of one text share one budget of 8 MiB, each alias of
// an anchored text counted again: past it the text is refused at the key
// where the budget ran out, once, whether a file or a delivered text.
TEST_F(ParseTest, ExpandedTextsShareOneBudgetAcrossAliases) {
  const std::string kib(1024, 'x');
  ScopedEnvLookup env([&](std::string_view name) -> std::optional<std::string> {
    if (name == "KIB") return kib;
    return std::nullopt;
  });
  // 1024 references to 1 KiB: each copy of the pattern is 1 MiB expanded.
  const std::string mib(1024 * kib.size(), 'x');
  const std::string within = pivra::testing::AliasedReferences("KIB", 1024, 7);
  const std::string past = pivra::testing::AliasedReferences("KIB", 1024, 12);
  const std::string problem =
      "sources.f.include.8: the texts with their environment variables expanded come to more than 8388608 bytes "
      "(Error)";

  Context file;
  auto [parsed, err] = file.Init(within);
  ASSERT_FALSE(err) << err.Message();
  const auto* source = parsed.config.pipelineConfig.sources.at("f").If<SourceFile>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->include, std::vector<std::string>(7, mib));

  auto [refused, rerr] = Context().Init(past);
  EXPECT_THAT(Rejected(rerr), ElementsAre(problem));
  EXPECT_EQ(refused.config, Config{});
  auto [reread, reerr] = file.Parse(past);
  EXPECT_THAT(Rejected(reerr), ElementsAre(problem));

  // Each text has a budget of its own.
  auto [again, ok] = file.Parse(within);
  EXPECT_FALSE(ok) << ok.Message();

  const Context managed = Managed("fleetManagement: {mode: full, url: 'https://f'}\n");
  auto [delivered, derr] = managed.Parse(past);
  EXPECT_THAT(Rejected(derr), ElementsAre(problem));
  EXPECT_EQ(delivered.pipelineConfig, PipelineConfig{});
}

// Keys and tags are shown as written, but what a terminal would take as a
// control (here a title change, a clear-screen and a clipboard write) is
// spelt out.
TEST_F(ParseTest, ControlBytesOfKeysAndTagsAreEscaped) {
  auto [_, key] = Context().Init("\"bad\\e]0;TITLE\\akey\": 1\n\"c1\\x9b2J\": 2\n");
  EXPECT_THAT(Rejected(key), UnorderedElementsAre(R"(bad\x1b]0;TITLE\akey: invalid field (Error))",
                                                  R"(c1\u009b2J: invalid field (Error))"));
  auto [__, tag] = Context().Init("a: !%1B%5B2J%1B%5D52;c;eA%07 x\n");
  EXPECT_EQ(tag.Message(), R"(yaml: line 1, column 4: unsupported tag !\x1b[2J\x1b]52;c;eA\a)");
}

TEST_F(ParseTest, StaticKeysNeedingRestart) {
  StaticConfig running;
  running.fleetManagement = FleetManagementNone{};
  running.api = DefaultLocalAPI();
  EXPECT_THAT(StaticKeysNeedingRestart(running, running), IsEmpty());

  StaticConfig read = running;
  read.flags.allowRemoteCMD = true;  // each text is validated with its own flags
  EXPECT_THAT(StaticKeysNeedingRestart(running, read), IsEmpty());

  read.fleetManagement = FleetManagementLegacy{.url = "https://f", .token = "t"};
  read.logLevel = optional::Some(LogLevel("warn"));
  read.dataDirectory = optional::Some(std::string());  // set to "" differs from unset
  read.experimental = {{"certpinning", false}};
  read.api.enabled = false;
  EXPECT_THAT(StaticKeysNeedingRestart(running, read),
              ElementsAre("fleetManagement", "logLevel", "dataDirectory", "experimental", "api"));
}

}  // namespace
}  // namespace pivra::config
