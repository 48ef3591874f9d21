// The agent settings readers over YAML text: fleet-management modes, the
// status-API listener, flags, experimental features, settings and the client
// TLS record, with their exact problems and paths.
#include "domain/config/settings_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Doc;
using testing::Lines;


class SettingsReaders : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests can call the Default accessors and
  // compare what the readers return with them.
  static void SetUpTestSuite() { InitDefaults(); }
};

TEST_F(SettingsReaders, BuiltInDefaults) {
  // Two different defaults meet here. With no fleetManagement section at all the result is "none",
  // but a section that is present without a mode is read as "legacy", the value checked a few
  // lines below. An empty mapping is therefore not the same as an absent section.
  EXPECT_TRUE(DefaultFleetManagement().Is<FleetManagementNone>());
  EXPECT_EQ(DefaultFleetManagement().FleetManagementMode(), "none");
  EXPECT_EQ(DefaultFlags(), (Flags{.allowInsecureHTTP = false, .allowRemoteCMD = false}));
  EXPECT_FALSE(DefaultFlagAllowInsecureHTTP());
  EXPECT_FALSE(DefaultFlagAllowRemoteCMD());
  EXPECT_EQ(DefaultFleetManagementMode(), "legacy");
  EXPECT_THAT(DefaultExperimental(), IsEmpty());
  // maxBatchSize is 16 times maxEventSize, 16 * 1048576 = 16777216. These values apply to absent
  // keys only; a key that fails to read does not fall back to them.
  EXPECT_EQ(DefaultSettings(), (Settings{.maxEventSize = 1048576, .maxBatchSize = 16777216}));
  EXPECT_EQ(DefaultLocalAPI().listener.LocalAPIListenerType(), "auto");
  EXPECT_TRUE(DefaultLocalAPI().enabled);
  EXPECT_EQ(DefaultTLS(), TLS{});
  EXPECT_EQ(DefaultProxy(), "auto");
  // Octal 0660 is 432 in decimal, the number that the listener table below expects when perm is
  // left out.
  EXPECT_EQ(DefaultLocalAPIListenerUnixPerm(), 0660u);
  EXPECT_TRUE(DefaultFleetMetricsCompression());

  // Computed once: a second start-up step keeps the very same values.
  const Queue* queue = &DefaultQueue();
  // Addresses are kept, not copies: an object rebuilt with equal contents would pass a comparison
  // by value, yet would leave references taken earlier pointing at something else.
  const FleetManagement* fleet = &DefaultFleetManagement();
  InitDefaults();
  EXPECT_EQ(&DefaultQueue(), queue);
  EXPECT_EQ(&DefaultFleetManagement(), fleet);
}

TEST_F(SettingsReaders, AbsentAndEmptySectionsAgree) {
  // An absent `api` takes the default, which is what an empty mapping reads.
  auto [api, problems] = UnmarshalLocalAPI(Doc("{}"), Path({"api"}));
  EXPECT_THAT(Lines(problems), IsEmpty());
  // With no keys given, the reader must arrive at the same record as the built-in default. If the
  // two drift apart, adding an empty api section would change behaviour.
  EXPECT_EQ(api, DefaultLocalAPI());

  // Zero and negative sizes are kept as written and raise no problem, because this reader applies
  // no minimum.
  auto [settings, sp] = UnmarshalSettings(Doc("maxEventSize: 0\nmaxBatchSize: -1\n"), Path({"settings"}));
  EXPECT_THAT(Lines(sp), IsEmpty());
  EXPECT_EQ(settings, (Settings{.maxEventSize = 0, .maxBatchSize = -1}));

  // A section written as null is not an absent one. It is reported as the wrong kind, and enabled
  // ends up false although the default is true.
  auto [nullApi, np] = UnmarshalLocalAPI(Doc("~"), Path({"api"}));
  EXPECT_THAT(Lines(np), ElementsAre("api: invalid type <nil>, wanted map (Error)"));
  EXPECT_FALSE(nullApi.enabled);  // the zero record, not the default
}

TEST_F(SettingsReaders, FleetManagementModes) {
  // caFile is given as a single text and becomes a list of one. The two labels share the name env
  // and both are kept in order, because labels form a list and not a map.
  auto [full, fp] = UnmarshalFleetManagement(Doc(R"(
mode: full
url: https://fleet.example
tls: {caFile: /etc/ca.pem}
autoEnrollment: {enrollmentToken: blob, ephemeralTimeoutHours: 2}
labels: [{name: env, value: prod}, {name: env, value: dev}]
metricsCompression: false
)"),
                                             Path({"fleetManagement"}));
  EXPECT_THAT(Lines(fp), IsEmpty());
  ASSERT_NE(full.If<FleetManagementFull>(), nullptr);
  // proxy is missing from the text, so "auto" here is the default being filled in.
  // metricsCompression is set to false since the default is true and would hide a key that was
  // ignored.
  FleetManagementFull want{.url = "https://fleet.example",
                           .proxy = Proxy("auto"),
                           .tls = TLS{.caFile = {"/etc/ca.pem"}},
                           .autoEnrollment = optional::Some(AutoEnrollment{"blob", optional::Some(int64_t{2})}),
                           .labels = {{"env", "prod"}, {"env", "dev"}},
                           .metricsCompression = false};
  EXPECT_EQ(full.Get<FleetManagementFull>(), want);

  // Only the required url is given, which shows what the other keys become: compression on, no
  // labels, and an autoEnrollment that is undefined, not a zero record.
  auto [local, lp] = UnmarshalFleetManagement(Doc("mode: localConfig\nurl: http://x\n"), Path({"fleetManagement"}));
  EXPECT_THAT(Lines(lp), IsEmpty());
  ASSERT_TRUE(local.Is<FleetManagementLocalConfig>());
  EXPECT_EQ(local.FleetManagementMode(), "localConfig");
  EXPECT_TRUE(local.Get<FleetManagementLocalConfig>().metricsCompression);
  EXPECT_THAT(local.Get<FleetManagementLocalConfig>().labels, IsEmpty());
  EXPECT_FALSE(local.Get<FleetManagementLocalConfig>().autoEnrollment.IsDefined());

  // There is no mode key, so this is read as legacy. That mode asks for a token next to the url.
  auto [legacy, gp] =
      UnmarshalFleetManagement(Doc("url: https://x\ntoken: t\nproxy: none\n"), Path({"fleetManagement"}));
  EXPECT_THAT(Lines(gp), IsEmpty());
  ASSERT_TRUE(legacy.Is<FleetManagementLegacy>());
  EXPECT_EQ(legacy.Get<FleetManagementLegacy>().token, "t");
  EXPECT_EQ(legacy.Get<FleetManagementLegacy>().proxy, "none");
}

TEST_F(SettingsReaders, FleetManagementProblems) {
  // Problems come in the order in which the reader visits the fields, not in the order of the
  // text. In the row on enrollment and label kinds, labels is written first, yet the
  // autoEnrollment problem precedes it. Nested records report at their own place in the sequence,
  // as tls does between url and labels.
  struct Case {
    const char* name;
    const char* text;
    // An unsupported mode leaves no record whose keys could be accepted. For "Full" the url is
    // therefore an invalid field first, and the mode itself is reported last. A mode of the wrong
    // kind gives two problems, since the empty text left after the first is not a supported mode
    // either.
    std::vector<std::string> problems;
  } cases[] = {
      {"empty mapping is legacy",
       "{}",
       {"fleetManagement.url: missing key (Error)", "fleetManagement.token: missing key (Error)"}},
      {"none takes no keys", "mode: none\nurl: https://x\n", {"fleetManagement.url: invalid field (Error)"}},
      {"legacy has no labels",
       "mode: legacy\nurl: u\ntoken: t\nlabels: []\n",
       {"fleetManagement.labels: invalid field (Error)"}},
      {"mode case counts",
       "mode: Full\nurl: u\n",
       {"fleetManagement.url: invalid field (Error)", "fleetManagement.mode: unsupported mode \"Full\" (Error)"}},
      {"mode not text",
       "mode: 1\n",
       {"fleetManagement.mode: invalid type int, wanted string (Error)",
        "fleetManagement.mode: unsupported mode \"\" (Error)"}},
      {"url without value", "mode: full\nurl:\n", {"fleetManagement.url: missing value for required field (Error)"}},
      {"order across records",
       "mode: full\ntls: {insecure: true, foo: 1}\nlabels: [{name: a}]\n",
       {"fleetManagement.url: missing key (Error)", "fleetManagement.tls.foo: invalid field (Error)",
        "fleetManagement.tls.insecure: TLS certificate verification is disabled. This is deprecated and may be "
        "removed in future versions (Informational)",
        "fleetManagement.labels.0.value: missing key (Error)"}},
      {"auto enrollment",
       "mode: full\nurl: u\nautoEnrollment: {ephemeralTimeoutHours: 1.5}\n",
       {"fleetManagement.autoEnrollment.enrollmentToken: missing key (Error)",
        "fleetManagement.autoEnrollment.ephemeralTimeoutHours: invalid type float64, wanted int (Error)"}},
      {"labels not a list",
       "mode: full\nurl: u\nlabels: {name: a, value: b}\n",
       {"fleetManagement.labels: invalid type map[interface {}]interface {}, wanted array (Error)"}},
      {"metrics compression",
       "mode: localConfig\nurl: u\nmetricsCompression: \"no\"\n",
       {"fleetManagement.metricsCompression: invalid type string, wanted bool (Error)"}},
      {"legacy key kinds",
       "url: 1\nproxy: 2\ntls: x\n",
       {"fleetManagement.url: invalid type int, wanted string (Error)",
        "fleetManagement.proxy: invalid type int, wanted string (Error)",
        "fleetManagement.tls: invalid type string, wanted map (Error)", "fleetManagement.token: missing key (Error)"}},
      {"enrollment and label kinds",
       "mode: full\nurl: u\nlabels: [x, {name: 1, value: ~}]\nautoEnrollment: 1\n",
       {"fleetManagement.autoEnrollment: invalid type int, wanted map (Error)",
        "fleetManagement.labels.0: invalid type string, wanted map (Error)",
        "fleetManagement.labels.1.name: invalid type int, wanted string (Error)",
        "fleetManagement.labels.1.value: missing value for required field (Error)"}},
      {"not a mapping", "[]", {"fleetManagement: invalid type []interface {}, wanted map (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is passed for each row, so the nested paths in the expected problems show how
    // keys and list positions are appended: labels.1.name is the name of the second label.
    auto [got, problems] = UnmarshalFleetManagement(Doc(c.text), Path({"fleetManagement"}));
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST_F(SettingsReaders, Listener) {
  // For perm the spelling matters: 0660 is octal and gives 432, 660 is decimal and stays 660, and
  // -1 wraps to 4294967295 without a problem.
  struct Case {
    const char* name;
    const char* text;
    // A refused type, or none at all, gives an empty union. A known type with a faulty key still
    // gives its member with the remaining fields read. A missing perm becomes 432, but a perm of
    // the wrong kind does not get that default.
    LocalAPIListener want;
    // When type is missing, three problems follow from one cause: the missing key, then each other
    // key as an invalid field, and last the unsupported empty type.
    std::vector<std::string> problems;
  } cases[] = {
      {"auto", "type: auto\n", LocalAPIListenerAuto{}, {}},
      {"unix octal perm",
       "type: unix\npath: /run/a.sock\nperm: 0660\n",
       LocalAPIListenerUnix{.path = "/run/a.sock", .perm = 432},
       {}},
      {"unix decimal perm", "type: unix\npath: /a\nperm: 660\n", LocalAPIListenerUnix{.path = "/a", .perm = 660}, {}},
      // Kept raw; only the listener masks it.
      {"unix perm beyond 0777",
       "type: unix\npath: /a\nperm: -1\n",
       LocalAPIListenerUnix{.path = "/a", .perm = 4294967295u},
       {}},
      {"unix default perm", "type: unix\npath: /a\n", LocalAPIListenerUnix{.path = "/a", .perm = 432}, {}},
      {"unix without path",
       "type: unix\n",
       LocalAPIListenerUnix{.perm = 432},
       {"api.listener.path: missing key (Error)"}},
      {"tcp", "type: tcp\nbind: 127.0.0.1:9000\n", LocalAPIListenerTCP{.bind = "127.0.0.1:9000"}, {}},
      {"tcp without bind", "type: tcp\n", LocalAPIListenerTCP{}, {"api.listener.bind: missing key (Error)"}},
      {"unix perm as text",
       "type: unix\npath: /a\nperm: \"0660\"\n",
       LocalAPIListenerUnix{.path = "/a"},
       {"api.listener.perm: invalid type string, wanted int (Error)"}},
      {"named pipe refused",
       "type: named_pipe\nname: x\n",
       LocalAPIListener{},
       {"api.listener.name: invalid field (Error)", "api.listener.type: unsupported type \"named_pipe\" (Error)"}},
      {"no type",
       "bind: x\n",
       LocalAPIListener{},
       {"api.listener.type: missing key (Error)", "api.listener.bind: invalid field (Error)",
        "api.listener.type: unsupported type \"\" (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalLocalAPIListener(Doc(c.text), Path({"api", "listener"}));
    // The union comparison covers both which member is held and its fields, so an empty result
    // cannot pass for an auto listener.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST_F(SettingsReaders, LocalAPIEnabledAndListener) {
  // The unknown port key is reported but does not stop the reading; enabled and listener still
  // take their values.
  auto [api, problems] =
      UnmarshalLocalAPI(Doc("enabled: false\nlistener: {type: tcp, bind: ':1'}\nport: 1\n"), Path({"api"}));
  EXPECT_THAT(Lines(problems), ElementsAre("api.port: invalid field (Error)"));
  EXPECT_FALSE(api.enabled);
  EXPECT_EQ(api.listener, LocalAPIListener(LocalAPIListenerTCP{.bind = ":1"}));

  // The listener is reported before enabled although the text has them the other way round, so the
  // order is again the reader's own.
  auto [bad, bp] = UnmarshalLocalAPI(Doc("enabled: 1\nlistener: tcp\n"), Path({"api"}));
  EXPECT_THAT(Lines(bp), ElementsAre("api.listener: invalid type string, wanted map (Error)",
                                     "api.enabled: invalid type int, wanted bool (Error)"));
}

TEST_F(SettingsReaders, LeafKeys) {
  // Level names must match in lower case exactly, so "WARN" is refused and not folded to "warn".
  // Null and a wrong kind are caught before the list of choices is consulted and give one problem
  // each.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> problems;
  } cases[] = {
      {"log level",
       "WARN",
       {"logLevel: invalid value \"WARN\", must be one of: [trace debug info warn error fatal panic disabled] "
        "(Error)"}},
      {"log level null", "~", {"logLevel: missing value for required field (Error)"}},
      {"log level int", "3", {"logLevel: invalid type int, wanted string (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(UnmarshalLogLevel(Doc(c.text), Path({"logLevel"})).problems), c.problems);
  }
  auto [level, lp] = UnmarshalLogLevel(Doc("disabled"), Path({"logLevel"}));
  EXPECT_THAT(Lines(lp), IsEmpty());
  EXPECT_EQ(level, LogLevel("disabled"));

  // A quoted empty text is a value and passes, because no length rule applies to this key. Leaving
  // the value out altogether would make it null, which is a different case.
  auto [dir, dp] = UnmarshalDataDirectory(Doc("\"\""), Path({"dataDirectory"}));
  EXPECT_THAT(Lines(dp), IsEmpty());
  EXPECT_EQ(dir, "");
}

TEST_F(SettingsReaders, FlagsAndExperimental) {
  // One bad flag does not spoil the record: allowInsecureHTTP stays false after its problem, while
  // allowRemoteCMD keeps the true that was read.
  auto [flags, fp] =
      UnmarshalFlags(Doc("allowRemoteCMD: true\nallowInsecureHTTP: \"yes\"\nother: 1\n"), Path({"flags"}));
  EXPECT_THAT(Lines(fp), ElementsAre("flags.allowInsecureHTTP: invalid type string, wanted bool (Error)",
                                     "flags.other: invalid field (Error)"));
  EXPECT_EQ(flags, (Flags{.allowInsecureHTTP = false, .allowRemoteCMD = true}));

  // This section takes free key names, so a key is checked only for being text. The key 1 and the
  // repeated a are reported on the section itself, while the wrong value under b is reported on
  // experimental.b.
  auto [exp, ep] = UnmarshalExperimental(Doc("a: true\n1: true\nb: 2\na: false\n"), Path({"experimental"}));
  EXPECT_THAT(Lines(ep), ElementsAre("experimental: invalid type int, wanted string (Error)",
                                     "experimental.b: invalid type int, wanted bool (Error)",
                                     "experimental: duplicate field \"a\" (Error)"));
  // The first a wins and its later false is dropped. b stays in the map as false despite its
  // problem, whereas the key that was not text leaves no entry.
  EXPECT_EQ(exp, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
}

TEST_F(SettingsReaders, Settings) {
  auto [s, problems] =
      UnmarshalSettings(Doc("maxEventSize: 5.0\nmaxBatchSize: 18446744073709551615\n"), Path({"settings"}));
  EXPECT_THAT(Lines(problems), ElementsAre("settings.maxEventSize: invalid type float64, wanted int (Error)",
                                           "settings.maxBatchSize: invalid type uint64, wanted int (Error)"));
  // Both fields end up zero and not at their defaults: a key that is present but unreadable is not
  // treated as absent. Callers have to look at the problems before using the sizes.
  EXPECT_EQ(s, Settings{});
}

TEST_F(SettingsReaders, TLS) {
  // caFile and caCert take either a list or a single text. A single value is read as element 0, so
  // a wrong kind is reported at tls.caFile.0 and leaves one empty element, whereas null is
  // reported on the key itself and leaves the list empty.
  struct Case {
    const char* name;
    const char* text;
    // insecure is optional, and a value of the wrong kind still makes it defined, as false. The
    // result therefore differs from a record in which the key was never written.
    TLS want;
    // The notice about disabled verification appears only for true. It is informational, and it
    // comes after the invalid fields because it is added once the keys have been gone through.
    std::vector<std::string> problems;
  } cases[] = {
      {"one file and two certs",
       "caFile: /ca.pem\ncaCert: [A, B]\n",
       TLS{.caCert = {"A", "B"}, .caFile = {"/ca.pem"}},
       {}},
      {"insecure false", "insecure: false\n", TLS{.insecure = optional::Some(false)}, {}},
      {"insecure wrong kind",
       "insecure: 1\n",
       TLS{.insecure = optional::Some(false)},
       {"tls.insecure: invalid type int, wanted bool (Error)"}},
      {"insecure true warns after invalid fields",
       "insecure: true\nx: 1\n",
       TLS{.insecure = optional::Some(true)},
       {"tls.x: invalid field (Error)",
        "tls.insecure: TLS certificate verification is disabled. This is deprecated and may be removed in future "
        "versions (Informational)"}},
      {"single wrong kind at element 0",
       "caFile: 1\ncaCert: ~\n",
       TLS{.caFile = {""}},
       {"tls.caCert: missing value for required field (Error)",
        "tls.caFile.0: invalid type int, wanted string (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalTLS(Doc(c.text), Path({"tls"}));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST_F(SettingsReaders, ExpandedKeys) {
  // Only HOST is known to this lookup; NOPE counts as unset. The object has to stay alive until
  // the last reader call in this test.
  ScopedEnvLookup env([](std::string_view name) -> std::optional<std::string> {
    if (name == "HOST") return "ingest.example";
    return std::nullopt;
  });
  // The same variable is used in three keys, so the results show key by key which ones are
  // expanded.
  auto [fm, problems] = UnmarshalFleetManagement(Doc("url: https://${HOST}/$HOST/$NOPE\ntoken: $HOST\nproxy: $HOST\n"),
                                                 Path({"fleetManagement"}));
  EXPECT_THAT(Lines(problems), IsEmpty());
  // This is a reference into fm, so fm has to outlive it.
  const auto& legacy = fm.Get<FleetManagementLegacy>();
  // Both the braced and the bare form are replaced, and the unset NOPE leaves nothing after the
  // last slash.
  EXPECT_EQ(legacy.url, "https://ingest.example/ingest.example/");
  EXPECT_EQ(legacy.token, "ingest.example");
  EXPECT_EQ(legacy.proxy, "$HOST");  // the proxy setting is never expanded

  auto [label, lp] = UnmarshalLabel(Doc("name: $HOST\nvalue: $HOST\n"), Path({"l"}));
  EXPECT_THAT(Lines(lp), IsEmpty());
  // Within one label the two keys differ: the name stays literal and only the value is expanded.
  EXPECT_EQ(label, (Label{"$HOST", "ingest.example"}));
}

}  // namespace
}  // namespace pivra::config
