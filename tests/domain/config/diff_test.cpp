// The pipeline configuration difference over configurations read from text:
// what counts as a change (positions in lists, absent against empty, renames,
// variant and queue changes, settings alone) and what does not (mapping order,
// defaults written out, the "quorvane" spelling of the pivra sink), and that
// every sample configuration equals itself; the nodes of the tree for each
// kind of field; and that the tree answers exactly as record equality over
// the example configurations and every change of one field or key of them.
#include "domain/config/diff.h"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/env_expand.h"
#include "domain/config/pipeline_reader.h"
#include "domain/config/records_describe.h"
#include "domain/config/settings_readers.h"
#include "domain/config/sink_readers.h"
#include "domain/config/source_readers.h"
#include "domain/config/yaml/reader.h"
#include "example_files.h"
#include "values.h"

// GCC 12 cannot follow the variant index through the inlined moves of the
// unions built here and warns of fields of a member that was never built.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace pivra::config {
namespace {

using testing::Lines;

// Reads the `sources`, `sinks` and `settings` keys of a configuration text;
// absent keys take the readers' defaults, as in a file that leaves them out.
PipelineConfig Read(std::string_view text) {
  // Parse errors and reader problems are recorded with EXPECT, so the function still returns
  // whatever was read and the test goes on. A case that fails here may therefore fail a second
  // time in its own comparison.
  auto [doc, err] = ParseYAML(text);
  EXPECT_FALSE(err) << err.Message();
  // Settings start from DefaultSettings() and not from a value-initialised record. A text without
  // a settings key then compares equal to one that writes the defaults out, which the cases on
  // defaults rely on.
  PipelineConfig c{.sources = {}, .sinks = {}, .settings = DefaultSettings()};
  // An empty text parses to a null document, which has no items to walk; it yields no sources, no
  // sinks and the default settings.
  if (doc.IsNull()) return c;
  for (const MappingItem& item : doc.Items()) {
    const std::string& key = item.key.Str();
    Problems problems;
    if (key == "sources") {
      auto r = UnmarshalSources(item.value, Path({"sources"}));
      c.sources = std::move(r.value);
      problems = std::move(r.problems);
    } else if (key == "sinks") {
      auto r = UnmarshalSinks(item.value, Path({"sinks"}));
      c.sinks = std::move(r.value);
      problems = std::move(r.problems);
    } else if (key == "settings") {
      auto r = UnmarshalSettings(item.value, Path({"settings"}));
      c.settings = r.value;
      problems = std::move(r.problems);
    } else {
      // A mistyped key fails the test. If it were skipped, both sides of a case could read as the
      // same configuration and a case expecting no change would pass without testing anything.
      ADD_FAILURE() << "unexpected key " << key;
    }
    // Every problem counts here, informational ones too, so the texts of the cases must read
    // without a single remark. The YAML mutation test below is more lenient and drops just the
    // results with problems beyond informational ones.
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(Lines(problems)) << "\nin:\n" << text;
  }
  return c;
}

// Each name gets the prefix in front and a space behind: "sources+" with a and b gives "sources+a
// sources+b ". The trailing space lets Describe concatenate the parts directly, and an empty list
// adds nothing.
std::string Join(std::string_view prefix, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += std::string(prefix) + n + " ";
  return out;
}

// Returns the names in the map's sorted order, so expected strings and vectors do not depend on
// the order in which a text lists its mappings.
template <class D>
std::vector<std::string> Keys(const std::map<std::string, D>& diffs) {
  std::vector<std::string> keys;
  for (const auto& [k, d] : diffs) keys.push_back(k);
  return keys;
}

// "+name" for added, "-name" for removed, "~name" for changed, each under its
// mapping, then the settings that differ: "" when nothing differs.
std::string Describe(const PipelineConfigDiff& d) {
  // The order of the parts is fixed: added, removed and changed sources, then the same for sinks.
  // Renaming source a to b thus reads "sources+b sources-a", with the added name first.
  std::string out = Join("sources+", d.sources.added) + Join("sources-", d.sources.removed) +
                    Join("sources~", Keys(d.sources.diffs)) + Join("sinks+", d.sinks.added) +
                    Join("sinks-", d.sinks.removed) + Join("sinks~", Keys(d.sinks.diffs));
  // Find is asked by field name and gives null for a name it does not hold, so these must stay
  // names of fields in the settings record. A setting missing from this list would not show in the
  // string, though it would still count in Changed().
  for (const char* setting : {"maxEventSize", "maxBatchSize"}) {
    if (d.settings.Find(setting)->Changed()) out += "settings." + std::string(setting) + " ";
  }
  // Takes off the one space that the last part left behind; with no difference the string is empty
  // and must not be popped.
  if (!out.empty()) out.pop_back();
  return out;
}

// A configuration with the given sources, a loopback sink "out" unless sinks
// are given, and settings only when given.
std::string Cfg(std::string_view sources, std::string_view sinks = "{out: {type: loopback}}",
                std::string_view settings = "") {
  // The arguments are put in as they stand and must be one-line YAML values. Cfg("{}") gives an
  // empty sources mapping, the loopback sink "out" and no settings line, so Read keeps the default
  // settings.
  std::string text = "sources: " + std::string(sources) + "\nsinks: " + std::string(sinks) + "\n";
  if (!settings.empty()) text += "settings: " + std::string(settings) + "\n";
  return text;
}

// These three are flow mappings without line breaks, so the cases can splice them into a list or
// under a name inside braces.
const char kRegex[] = "{type: regex_filter, pattern: debug, mode: exclude}";
const char kStatic[] = "{type: static_fields, fields: {env: prod}}";
const char kPivra[] = "{type: pivra, url: 'https://in.example', token: t}";

// Between them, every source type, sink type, queue type, transform type,
// database query type, client authentication and joining the readers accept.
const char* const kSamples[] = {
    R"(
sources:
  app:
    type: file
    sink: out
    include: [/var/log/app/*.log, /srv/*.log]
    exclude: [/var/log/app/old.log]
    multiLineBeginsWith: '^\d'
    excludeExtensions: [gz]
    encoding: UTF-16LE
    parser: json
    transforms:
      - {type: regex_filter, field: level, pattern: debug, mode: exclude}
      - {type: static_fields, fields: {env: prod, team: core}}
      - {type: kubernetes, labels: {include: ^app}, annotations: {exclude: secret, prefix: a.}}
  jobs: {type: cmd, sink: out, cmd: /bin/date, args: [-u], mode: scheduled, interval: 60, env: {TZ: UTC}}
  journal: {type: journald, sink: out, includeUnits: [ssh.service], currentBootOnly: true}
  self: {type: internal, sink: out, from: loop, priority: secondary}
sinks:
  out:
    type: pivra
    url: https://in.example
    token: t
    queue: {type: disk, storageDir: /var/lib/q, maxLimitInMB: 512}
    maxEventSize: 65536
settings: {maxEventSize: 65536, maxBatchSize: 1048576}
)",
    R"(
sources:
  udp: {type: syslog, sink: hec, mode: udp, port: 5514, workers: 2, joining: {type: cisco-ise, regex: x}}
  tcp: {type: syslog, sink: hec, mode: tcp, bind: 127.0.0.1, nonTransparentFramingTrailer: "\n"}
  tls-ca:
    type: syslog_tls
    sink: hec
    certificateFile: c.pem
    keyFile: k.pem
    clientAuthentication: {type: ca, caFile: ca.pem}
    tls: {ciphers: [TLS_RSA_WITH_AES_128_CBC_SHA]}
  tls-fp:
    type: syslog_tls
    sink: hec
    port: 6515
    certificateFile: c.pem
    keyFile: k.pem
    clientAuthentication:
      type: fingerprint
      fingerprints: ['sha-1:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33']
sinks:
  hec:
    type: hec
    url: https://hec.example
    token: t
    source: app
    index: main
    queue: {type: memory, fullAction: deleteOldest, flushTimeOutInMillisecond: 500}
    tls: {insecure: false, caFile: [ca.pem]}
)",
    R"(
sources:
  my: {type: mysql, sink: db, username: u, password: p, hostname: h, database: d,
       query: {type: builder, table: t, keyColumn: id, messageColumn: m, additionalColumns: {host: h}}}
  pg: {type: postgres, sink: db, username: u, password: p, hostname: h, database: d, startFrom: 10,
       query: {type: custom, selectQuery: 'SELECT * FROM t WHERE id > $1', keyColumn: id, messageColumn: m}}
  ms: {type: mssql, sink: loop, username: u, password: p, hostname: h, database: d, caFile: [ca.pem],
       query: {type: builder, table: t, keyColumn: id, messageColumn: m}}
  ora: {type: oracle, sink: loop, username: u, password: p, serviceName: s, database: d,
        servers: [{hostname: a}, {hostname: b, port: 1521}],
        query: {type: builder, table: t, keyColumn: id, messageColumn: m}}
sinks:
  db: {type: tessary, url: 'https://t.example', token: t, workers: 2, compression: gzip}
  loop: {type: loopback}
  also: {type: quorvane, url: 'https://in.example', token: t}
)",
};

// InitDefaults runs once before the first test of the suite, ahead of every Read and so of every
// DefaultSettings() call. A test that reads configurations belongs on this fixture, as a plain
// TEST would not trigger it.
class PipelineConfigDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDefaults(); }
};

TEST_F(PipelineConfigDiffTest, SamplesEqualThemselves) {
  for (const char* text : kSamples) {
    SCOPED_TRACE(text);
    // The text is read twice so that a and b are separate objects with equal content. Comparing a
    // with itself, as the last check does, could not tell equality by value from equality by
    // identity.
    PipelineConfig a = Read(text);
    PipelineConfig b = Read(text);
    // Guards the sample itself: if it read as nothing, two empty configurations would be equal and
    // the checks below would prove little.
    EXPECT_FALSE(a.sources.empty());
    EXPECT_EQ(Describe(DiffPipelineConfig(a, b)), "");
    EXPECT_FALSE(DiffPipelineConfig(a, b).Changed());
    EXPECT_FALSE(DiffPipelineConfig(a, a).Changed());
  }
}

// Before the first application the running configuration is empty: every
// name of the new one is added; going back to it removes every name.
TEST_F(PipelineConfigDiffTest, AgainstTheEmptyConfiguration) {
  // This is a value-initialised configuration, not Read of an empty text, so its settings are not
  // the defaults. That is why both settings appear in the expected strings below, although the
  // sample has no settings key.
  const PipelineConfig empty{};
  EXPECT_FALSE(DiffPipelineConfig(empty, PipelineConfig{}).Changed());

  PipelineConfig c = Read(kSamples[2]);
  PipelineConfigDiff up = DiffPipelineConfig(empty, c);
  EXPECT_TRUE(up.Changed());
  // The names come out sorted, ms before my before ora before pg, while the sample lists them as
  // my, pg, ms, ora.
  EXPECT_EQ(Describe(up),
            "sources+ms sources+my sources+ora sources+pg sinks+also sinks+db sinks+loop "
            "settings.maxEventSize settings.maxBatchSize");

  PipelineConfigDiff down = DiffPipelineConfig(c, empty);
  EXPECT_TRUE(down.Changed());
  EXPECT_EQ(Describe(down),
            "sources-ms sources-my sources-ora sources-pg sinks-also sinks-db sinks-loop "
            "settings.maxEventSize settings.maxBatchSize");
}

TEST_F(PipelineConfigDiffTest, Table) {
  // The bare text for include is accepted in place of a list, and the record still holds a list.
  // The case that appends a pattern therefore compares a with [a, b] and finds a longer list.
  const std::string file = "{type: file, sink: out, include: a}";
  const std::string syslog = "{type: syslog, sink: out, mode: udp}";
  const std::string journald = "{type: journald, sink: out}";
  // Both texts go through Read, so each must be valid by itself, and an empty want means the two
  // are equal. Compare the cases on defaults: writing out port 514 or workers 4 is no change, but
  // a sink's own maxEventSize of 1048576 is one, even though the setting has the same number,
  // because the sink had no value of its own before.
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string want;  // Describe of the difference
  } cases[] = {
      {"no sources or sinks", "{}", "{}", ""},
      {"mapping order", Cfg("{a: " + file + ", b: " + journald + "}"), Cfg("{b: " + journald + ", a: " + file + "}"),
       ""},
      {"static field order", Cfg("{a: {type: journald, sink: out, transforms: [{type: static_fields, "
                                 "fields: {k1: '1', k2: '2'}}]}}"),
       Cfg("{a: {type: journald, sink: out, transforms: [{type: static_fields, fields: {k2: '2', k1: '1'}}]}}"), ""},
      {"static field value case", Cfg("{a: {type: journald, sink: out, transforms: [" + std::string(kStatic) + "]}}"),
       Cfg("{a: {type: journald, sink: out, transforms: [{type: static_fields, fields: {env: Prod}}]}}"), "sources~a"},
      {"transforms swapped",
       Cfg("{a: {type: journald, sink: out, transforms: [" + std::string(kRegex) + ", " + kStatic + "]}}"),
       Cfg("{a: {type: journald, sink: out, transforms: [" + std::string(kStatic) + ", " + kRegex + "]}}"),
       "sources~a"},
      {"transform appended", Cfg("{a: {type: journald, sink: out, transforms: [" + std::string(kRegex) + "]}}"),
       Cfg("{a: {type: journald, sink: out, transforms: [" + std::string(kRegex) + ", " + kStatic + "]}}"),
       "sources~a"},
      {"transforms empty against absent", Cfg("{a: " + journald + "}"),
       Cfg("{a: {type: journald, sink: out, transforms: []}}"), "sources~a"},
      {"includeUnits empty against absent", Cfg("{a: " + journald + "}"),
       Cfg("{a: {type: journald, sink: out, includeUnits: []}}"), "sources~a"},
      {"include pattern appended", Cfg("{a: " + file + "}"), Cfg("{a: {type: file, sink: out, include: [a, b]}}"),
       "sources~a"},
      {"optional key given", Cfg("{a: " + syslog + "}"),
       Cfg("{a: {type: syslog, sink: out, mode: udp, bind: 0.0.0.0}}"), "sources~a"},
      {"default port written out", Cfg("{a: " + syslog + "}"),
       Cfg("{a: {type: syslog, sink: out, mode: udp, port: 514}}"), ""},
      {"port changed", Cfg("{a: " + syslog + "}"), Cfg("{a: {type: syslog, sink: out, mode: udp, port: 515}}"),
       "sources~a"},
      {"source renamed", Cfg("{a: " + file + "}"), Cfg("{b: " + file + "}"), "sources+b sources-a"},
      {"source type changed", Cfg("{a: " + file + "}"), Cfg("{a: " + syslog + "}"), "sources~a"},
      {"sink reference changed", Cfg("{a: " + file + "}", "{out: {type: loopback}, other: {type: loopback}}"),
       Cfg("{a: {type: file, sink: other, include: a}}", "{out: {type: loopback}, other: {type: loopback}}"),
       "sources~a"},
      {"sink renamed", Cfg("{a: " + file + "}"), Cfg("{a: {type: file, sink: out2, include: a}}",
                                                     "{out2: {type: loopback}}"),
       "sources~a sinks+out2 sinks-out"},
      {"pivra against quorvane", Cfg("{}", std::string("{out: ") + kPivra + "}"),
       Cfg("{}", "{out: {type: quorvane, url: 'https://in.example', token: t}}"), ""},
      {"pivra against tessary", Cfg("{}", std::string("{out: ") + kPivra + "}"),
       Cfg("{}", "{out: {type: tessary, url: 'https://in.example', token: t}}"), "sinks~out"},
      {"token letter case", Cfg("{}", std::string("{out: ") + kPivra + "}"),
       Cfg("{}", "{out: {type: pivra, url: 'https://in.example', token: T}}"), "sinks~out"},
      {"default workers written out", Cfg("{}"), Cfg("{}", "{out: {type: loopback, workers: 4}}"), ""},
      {"sink maxEventSize equal to the setting", Cfg("{}"),
       Cfg("{}", "{out: {type: loopback, maxEventSize: 1048576}}"), "sinks~out"},
      {"memory queue to disk queue", Cfg("{}", "{out: {type: loopback, queue: {type: memory, maxLimitInMB: 512}}}"),
       Cfg("{}", "{out: {type: loopback, queue: {type: disk, maxLimitInMB: 512}}}"), "sinks~out"},
      {"default queue written out", Cfg("{}"), Cfg("{}", "{out: {type: loopback, queue: {type: memory}}}"), ""},
      {"queue full action", Cfg("{}"), Cfg("{}", "{out: {type: loopback, queue: {type: memory, fullAction: deleteOldest}}}"),
       "sinks~out"},
      {"only maxBatchSize", Cfg("{a: " + file + "}"), Cfg("{a: " + file + "}", "{out: {type: loopback}}",
                                                         "{maxBatchSize: 1024}"),
       "settings.maxBatchSize"},
      {"default settings written out", Cfg("{}"), Cfg("{}", "{out: {type: loopback}}", "{maxEventSize: 1048576}"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfigDiff d = DiffPipelineConfig(Read(c.old_text), Read(c.new_text));
    EXPECT_EQ(Describe(d), c.want);
    // Ties the string to the tree's own answer. It also catches a change that Describe has no
    // words for, such as a settings field it does not list.
    EXPECT_EQ(d.Changed(), !c.want.empty());
  }
}


// ---- The nodes of the tree

// The source "a" of a configuration with only that source.
Source ReadSource(const std::string& body) { return Read(Cfg("{a: " + body + "}")).sources.at("a"); }

// Casts a node to the type the test expects and reports a null or a node of another type. The
// checks are EXPECT because ASSERT needs a function returning void. The reference points into the
// tree, so the tree must outlive it.
template <class D>
const D& As(const Diff* d) {
  EXPECT_NE(d, nullptr);
  const auto* typed = dynamic_cast<const D*>(d);
  EXPECT_NE(typed, nullptr) << "not a " << typeid(D).name();
  return *typed;
}

TEST_F(PipelineConfigDiffTest, ListsCompareByPosition) {
  auto include = [](const std::string& old_list, const std::string& new_list) {
    SourceDiff d = DiffSource(ReadSource("{type: file, sink: out, include: " + old_list + "}"),
                              ReadSource("{type: file, sink: out, include: " + new_list + "}"));
    const auto& file = As<RecordDiff<SourceFile>>(d.implementation.get());
    // make_pair copies the list node out of the tree. The copy is needed because d, which owns the
    // node, is destroyed when the lambda returns.
    return std::make_pair(d.Changed(), As<ArrayDiff<BuiltinDiff>>(file.Find("include")));
  };
  auto [swappedChanged, swapped] = include("[a, b]", "[b, a]");
  EXPECT_TRUE(swappedChanged);
  // Swapping keeps the length, so the change shows only in the elements: position 0 goes from a to
  // b and position 1 from b to a. Nothing recognises a moved element.
  EXPECT_EQ(swapped.lengthDiff, 0);
  ASSERT_EQ(swapped.diffs.size(), 2u);
  EXPECT_TRUE(swapped.diffs[0].changed);
  EXPECT_TRUE(swapped.diffs[1].changed);

  auto [grownChanged, grown] = include("[a]", "[a, b]");
  EXPECT_TRUE(grownChanged);
  // lengthDiff is the new length minus the old, here 2 - 1 = 1. diffs holds just the positions
  // both lists have, so the appended b has no node and the one shared element is unchanged; the
  // length alone makes the list changed.
  EXPECT_EQ(grown.lengthDiff, 1);
  ASSERT_EQ(grown.diffs.size(), 1u);
  EXPECT_FALSE(grown.diffs[0].changed);

  auto [shrunkChanged, shrunk] = include("[a, b]", "[a]");
  EXPECT_TRUE(shrunkChanged);
  // Shortening gives a negative number, 1 - 2 = -1, which must count as a change just as a
  // positive one does.
  EXPECT_EQ(shrunk.lengthDiff, -1);

  auto [sameChanged, same] = include("[a, b]", "[a, b]");
  EXPECT_FALSE(sameChanged);
  EXPECT_EQ(same.diffs.size(), 2u);
}

TEST_F(PipelineConfigDiffTest, OptionalsTellAbsentFromEmpty) {
  using TransformsDiff = OptionalDiff<ArrayDiff<DiffOf<Transform>>>;
  const std::string absent = "{type: journald, sink: out}";
  const std::string empty = "{type: journald, sink: out, transforms: []}";
  const std::string one = "{type: journald, sink: out, transforms: [" + std::string(kRegex) + "]}";
  // optionalDiff is set when exactly one side has the value, and valueDiff is defined when both
  // have it; with both absent neither holds. Going from empty to one transform leaves optionalDiff
  // false, and the change comes from the list inside, which grew by one.
  struct Case {
    std::string old_body, new_body;
    bool optionalDiff, valueDefined, changed;
  } cases[] = {
      {absent, empty, true, false, true},
      {empty, absent, true, false, true},
      {absent, absent, false, false, false},
      {empty, empty, false, true, false},
      {empty, one, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_body + " -> " + c.new_body);
    SourceDiff d = DiffSource(ReadSource(c.old_body), ReadSource(c.new_body));
    const auto& transforms = As<TransformsDiff>(d.common.Find("transforms"));
    EXPECT_EQ(transforms.optionalDiff, c.optionalDiff);
    EXPECT_EQ(transforms.valueDiff.IsDefined(), c.valueDefined);
    EXPECT_EQ(transforms.Changed(), c.changed);
    EXPECT_EQ(d.Changed(), c.changed);
  }
}

TEST_F(PipelineConfigDiffTest, MappingsHoldOnlyTheKeysThatChanged) {
  auto fields = [](std::string_view map) {
    return ReadSource("{type: journald, sink: out, transforms: [{type: static_fields, fields: " + std::string(map) +
                      "}]}");
  };
  // Each kind of change appears once: env goes from prod to Prod, old disappears, new arrives and
  // team stays. The unchanged team must turn up in none of the three results checked below.
  SourceDiff d = DiffSource(fields("{env: prod, team: core, old: x}"), fields("{env: Prod, team: core, new: z}"));
  const auto& transforms = As<OptionalDiff<ArrayDiff<DiffOf<Transform>>>>(d.common.Find("transforms"));
  ASSERT_TRUE(transforms.valueDiff.IsDefined());
  const auto& list = transforms.valueDiff.OrZero();
  // Both lists have one transform of the same type, so the element has a difference of its own to
  // descend into. The ASSERT stops the test before diffs[0] is used on an empty list.
  ASSERT_EQ(list.diffs.size(), 1u);
  const auto& statics = As<RecordDiff<TransformStaticFields>>(list.diffs[0].implementation.get());
  const auto& map = As<DictDiff<BuiltinDiff>>(statics.Find("fields"));
  EXPECT_EQ(map.added, std::vector<std::string>{"new"});
  EXPECT_EQ(map.removed, std::vector<std::string>{"old"});
  EXPECT_EQ(Keys(map.diffs), std::vector<std::string>{"env"});
  EXPECT_TRUE(d.Changed());

  // A rename of a source is one name removed and one added, whatever its body.
  const PipelineConfig before = Read(Cfg("{a: {type: journald, sink: out}}"));
  const PipelineConfig after = Read(Cfg("{b: {type: journald, sink: out}}"));
  // Both bodies are identical, yet diffs stays empty: entries are paired by name, and neither name
  // is on both sides.
  PipelineConfigDiff renamed = DiffPipelineConfig(before, after);
  EXPECT_EQ(renamed.sources.added, std::vector<std::string>{"b"});
  EXPECT_EQ(renamed.sources.removed, std::vector<std::string>{"a"});
  EXPECT_TRUE(renamed.sources.diffs.empty());
}

TEST_F(PipelineConfigDiffTest, UnionsCompareTheCommonPartOnceAndTheMembers) {
  // Both sources name the sink out and give no other common key, so their common parts are equal
  // and a difference between them can come only from the type.
  const Source file = ReadSource("{type: file, sink: out, include: a}");
  const Source syslog = ReadSource("{type: syslog, sink: out, mode: udp}");

  // Another member under the same name: the common part is equal, the
  // implementation is a set flag.
  SourceDiff variant = DiffSource(file, syslog);
  EXPECT_TRUE(variant.Changed());
  ASSERT_NE(variant.discriminator, nullptr);
  // The discriminator tells whether one side holds nothing while the other holds a member. It does
  // not report a change from one member to another; here that is the flag in implementation. The
  // empty sources further down show its other two states, changed and null.
  EXPECT_FALSE(variant.discriminator->Changed());
  EXPECT_FALSE(variant.common.Changed());
  EXPECT_TRUE(As<BuiltinDiff>(variant.implementation.get()).changed);

  // The same member: its own difference, without a member for `common`.
  SourceDiff same = DiffSource(file, file);
  EXPECT_FALSE(same.Changed());
  const auto& fileDiff = As<RecordDiff<SourceFile>>(same.implementation.get());
  // The shared fields are compared once, in the common part of the source's difference. The
  // member's record leaves them out, and Find answers null for them.
  EXPECT_EQ(fileDiff.Find("common"), nullptr);
  EXPECT_NE(fileDiff.Find("include"), nullptr);

  // Only the sink reference changed: the common part says so.
  SourceDiff resink = DiffSource(file, ReadSource("{type: file, sink: other, include: a}"));
  EXPECT_TRUE(resink.Changed());
  // The counterpart of the case above: the change sits in common alone, and the file's own fields,
  // which do not include the sink, report none.
  EXPECT_TRUE(resink.common.Find("sink")->Changed());
  EXPECT_FALSE(resink.implementation->Changed());

  // Values built in code may be empty: both empty is no change, one empty is.
  SourceDiff none = DiffSource(Source(), Source());
  EXPECT_FALSE(none.Changed());
  // With nothing on either side there is neither a discriminator nor an implementation node, so
  // code walking the tree must test both pointers. The common part is still present and its fields
  // can be looked up.
  EXPECT_EQ(none.discriminator, nullptr);
  EXPECT_EQ(none.implementation, nullptr);
  EXPECT_FALSE(none.common.Find("sink")->Changed());
  SourceDiff appeared = DiffSource(Source(), file);
  EXPECT_TRUE(appeared.Changed());
  EXPECT_TRUE(appeared.discriminator->Changed());
  // There is no pair of members to compare, so no node is built. The common part reports no change
  // either, although the file names a sink and the empty source does not; the discriminator alone
  // carries the change.
  EXPECT_EQ(appeared.implementation, nullptr);
  EXPECT_FALSE(appeared.common.Changed());

  // A queue of another type under a sink: through the sink's common part.
  SinkDiff queue = DiffSink(Read(Cfg("{}", "{out: {type: loopback, queue: {type: memory, maxLimitInMB: 512}}}")).sinks.at("out"),
                            Read(Cfg("{}", "{out: {type: loopback, queue: {type: disk, maxLimitInMB: 512}}}")).sinks.at("out"));
  // The change has to travel up three levels, from the set flag in the queue's implementation
  // through the sink's common part to the sink. The limit of 512 is the same on both sides, so
  // only the queue type differs.
  EXPECT_TRUE(queue.Changed());
  const auto& queueDiff = As<DiffOf<Queue>>(queue.common.Find("queue"));
  EXPECT_TRUE(As<BuiltinDiff>(queueDiff.implementation.get()).changed);
  EXPECT_FALSE(queue.implementation->Changed());
}

// ---- Against record equality

// Calls emit with each value that differs from v in one place only, and a
// note of where: a number or flag changed, a text extended or its letter case
// changed, an optional emptied or filled, a list or mapping element added,
// removed or changed, a mapping key renamed, a union switched to each other
// member; records and unions recurse into every field.
template <class T>
using Emit = std::function<void(const T&, const std::string&)>;

// The branch is chosen at compile time from T. Each recursion passes an emit that copies the whole
// of v, puts the changed part in and adds its own step to the note, so the outermost caller
// receives complete values. Extending the first text of a list field f is noted as "f.0.extended".
// Callers name T explicitly, since it cannot be deduced from a lambda passed as a std::function.
template <class T>
void ForEachMutation(const T& v, const Emit<T>& emit) {
  // bool must be handled before the arithmetic branch, as it is arithmetic too: true + 1 cast back
  // to bool is true again, which would be no change.
  if constexpr (std::is_same_v<T, bool>) {
    emit(!v, "flipped");
  } else if constexpr (std::is_arithmetic_v<T>) {
    emit(static_cast<T>(v + 1), "incremented");
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Appending differs from any text, the empty one included, so every text yields at least this
    // change.
    emit(v + "x", "extended");
    std::string upper = v;
    // The cast to unsigned char is required because toupper is undefined for negative values,
    // which a plain char can have for bytes outside ASCII.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A text without lower-case letters, such as "123" or "", comes back the same and is not
    // emitted, as it would not be a change.
    if (upper != v) emit(upper, "upper case");
  } else if constexpr (ConfigText<T>) {
    // A text wrapped in its own type is changed through its string and rebuilt from the result, so
    // the string branch above serves it as well.
    ForEachMutation<std::string>(v.value, [&](const std::string& s, const std::string& how) { emit(T(s), how); });
  } else if constexpr (ConfigUnion<T>) {
    using V = decltype(v.member);
    // The fold runs the inner lambda once for each alternative of the variant. An alternative that
    // is not held is emitted default-built, and the held one is descended into. With members A, B
    // and C and B held, that makes two switches plus the changes inside B.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            using M = std::variant_alternative_t<I, V>;
            // The empty state is not a member to switch to. A union that is itself empty still
            // gets a switch to every real member, since none of them has the held index.
            if constexpr (!std::is_same_v<M, std::monostate>) {
              if (v.member.index() != I) {
                emit(T(M{}), "switched to " + optional::TypeName<M>());
              } else {
                ForEachMutation<M>(std::get<I>(v.member), [&](const M& m, const std::string& how) { emit(T(m), how); });
              }
            }
          }(),
          ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  } else if constexpr (requires { v.IsDefined(); }) {
    using E = typename T::value_type;
    // An absent optional has one change, being filled with a default-built value, and nothing to
    // descend into. Filling it even with an empty value must count, because absent and empty are
    // different configurations.
    if (!v.IsDefined()) {
      emit(optional::Some(E()), "filled");
      return;
    }
    emit(T(), "emptied");
    ForEachMutation<E>(v.OrZero(), [&](const E& e, const std::string& how) { emit(optional::Some(e), how); });
  } else if constexpr (requires { typename T::mapped_type; }) {
    using E = typename T::mapped_type;
    // Mappings are told by mapped_type and must come before the list branch, because they have a
    // value_type as well. If "added-key" were already present, emplace would leave the copy equal
    // to v; the equality check in the caller stays valid for that too.
    T added = v;
    added.emplace("added-key", E());
    emit(added, "key added");
    for (const auto& [key, value] : v) {
      // Every change is made on a copy, so the loop over v is never disturbed. The renamed mapping
      // starts from the one without the key and puts the same value back under a new name, so the
      // number of entries stays the same.
      T removed = v;
      removed.erase(key);
      emit(removed, key + " removed");
      T renamed = removed;
      renamed.emplace(key + "-renamed", value);
      emit(renamed, key + " renamed");
      ForEachMutation<E>(value, [&](const E& e, const std::string& how) {
        T changed = v;
        changed[key] = e;
        emit(changed, key + "." + how);
      });
    }
  } else if constexpr (requires { typename T::value_type; }) {
    using E = typename T::value_type;
    T appended = v;
    appended.push_back(E());
    emit(appended, "element appended");
    // Taking the first element and not the last moves all others up by one: [a, b, c] becomes [b,
    // c], which differs in length and usually at the shared positions as well. The test for an
    // empty list keeps begin() + 1 within range.
    if (!v.empty()) emit(T(v.begin() + 1, v.end()), "first element removed");
    for (size_t i = 0; i < v.size(); i++) {
      ForEachMutation<E>(v[i], [&](const E& e, const std::string& how) {
        T changed = v;
        changed[i] = e;
        emit(changed, std::to_string(i) + "." + how);
      });
    }
  } else {
    // Whatever reaches this branch is taken as a record and must be described to Boost.Describe.
    // The walk sees the described public members, so a field left out of the description would get
    // no changes and go untested.
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      using F = std::remove_cvref_t<decltype(v.*d.pointer)>;
      ForEachMutation<F>(v.*d.pointer, [&](const F& f, const std::string& how) {
        T changed = v;
        changed.*d.pointer = f;
        emit(changed, std::string(d.name) + "." + how);
      });
    });
  }
}

// The same for a decoded YAML value: each mapping item or list element
// removed, each text extended, each number incremented, each flag flipped.
void ForEachYAMLMutation(const YAMLValue& v, const Emit<YAMLValue>& emit) {
  // As above, each level rebuilds its own list or mapping around the changed part, so emit at the
  // top receives whole documents. The results need not be valid configurations; an extended key
  // value may be refused by the readers, and the caller sorts those out.
  switch (v.kind()) {
    case YAMLValue::Kind::String:
      emit(YAMLValue::String(v.Str() + "x"), "extended");
      break;
    case YAMLValue::Kind::Int:
      emit(YAMLValue::Int(v.IntValue() + 1), "incremented");
      break;
    case YAMLValue::Kind::Bool:
      emit(YAMLValue::Bool(!v.BoolValue()), "flipped");
      break;
    case YAMLValue::Kind::List: {
      const auto& elements = v.Elements();
      for (size_t i = 0; i < elements.size(); i++) {
        // elements refers into the constant v, so the removal works on a copy, and the index keeps
        // its meaning for the rest of the loop.
        auto without = elements;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
        emit(YAMLValue::List(std::move(without)), std::to_string(i) + " removed");
        ForEachYAMLMutation(elements[i], [&](const YAMLValue& e, const std::string& how) {
          auto changed = elements;
          changed[i] = e;
          emit(YAMLValue::List(std::move(changed)), std::to_string(i) + "." + how);
        });
      }
      break;
    }
    case YAMLValue::Kind::Map: {
      const auto& items = v.Items();
      for (size_t i = 0; i < items.size(); i++) {
        // The key text serves only for the note. Keys themselves are not changed, so a mapping
        // item is either dropped or given another value, and the order of the remaining items is
        // kept.
        const std::string key = items[i].key.Str();
        auto without = items;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
        emit(YAMLValue::Map(std::move(without)), key + " removed");
        ForEachYAMLMutation(items[i].value, [&](const YAMLValue& e, const std::string& how) {
          auto changed = items;
          changed[i].value = e;
          emit(YAMLValue::Map(std::move(changed)), key + "." + how);
        });
      }
      break;
    }
    // Other kinds, null among them, have no change of their own; the list or mapping around them
    // still emits a version without them.
    default:
      break;
  }
}

// The pipeline keys of an example file, as the agent's reader reads them.
YAMLValue PipelinePart(const std::string& file) {
  auto [doc, err] = ParseYAML(testing::ReadExample(file));
  EXPECT_FALSE(err) << file << ": " << err.Message();
  std::vector<MappingItem> items;
  // A document that is not a mapping, such as an empty file, has no keys to pick from and counts
  // as a configuration with none of the three.
  if (doc.kind() != YAMLValue::Kind::Map) return YAMLValue::Map({});
  for (const MappingItem& item : doc.Items()) {
    const std::string& key = item.key.Str();
    // Other top-level keys are dropped silently here, unlike in Read, because an example file may
    // hold more than the pipeline.
    if (key == "sources" || key == "sinks" || key == "settings") items.push_back(item);
  }
  return YAMLValue::Map(std::move(items));
}

// The difference of two configurations changes exactly when they are unequal,
// in both directions.
void ExpectDiffMatchesEquality(const PipelineConfig& a, const PipelineConfig& b) {
  // Record equality is the reference that the tree is measured against, so the check works for
  // equal and unequal pairs alike. The reverse direction matters because added turns into removed
  // and a filled optional into an emptied one.
  const bool unequal = !(a == b);
  EXPECT_EQ(DiffPipelineConfig(a, b).Changed(), unequal);
  EXPECT_EQ(DiffPipelineConfig(b, a).Changed(), unequal);
}

TEST_F(PipelineConfigDiffTest, AgreesWithEqualityOverTheExamplesAndEveryChangeOfOneField) {
  // The lookup is replaced before any file is read and stays so until the test ends, so variables
  // named in the examples do not take their values from the machine's environment.
  ScopedEnvLookup env(testing::FakeEnv);
  const std::vector<std::string> files = testing::ExampleFiles();
  // Without this, a missing or empty example directory would let the loops run zero times and the
  // test pass.
  ASSERT_FALSE(files.empty());
  std::vector<PipelineConfig> examples;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    auto [original, problems] = UnmarshalPipelineConfig(PipelinePart(file), Path());
    ASSERT_TRUE(problems.empty()) << problems.String();
    EXPECT_FALSE(DiffPipelineConfig(original, original).Changed());
    examples.push_back(original);

    // Counted for each file, so that a single example in which the walk reaches hardly anything
    // fails, whatever the others yield.
    int fields = 0;
    ForEachMutation<PipelineConfig>(original, [&](const PipelineConfig& changed, const std::string& where) {
      SCOPED_TRACE(where);
      fields++;
      ExpectDiffMatchesEquality(original, changed);
    });
    EXPECT_GT(fields, 10);
  }
  // All ordered pairs are compared, each example with itself included; three examples make nine
  // calls. Unlike the single changes above, two examples can differ in many places at once.
  for (size_t i = 0; i < examples.size(); i++) {
    for (size_t j = 0; j < examples.size(); j++) ExpectDiffMatchesEquality(examples[i], examples[j]);
  }
}

// Here the change is made before reading, so defaults, expansion and the readers' checks come into
// play. A changed document may well read as an equal configuration, for instance when the removed
// key held its default, and the tree must then report no change.
TEST_F(PipelineConfigDiffTest, AgreesWithEqualityOverEveryChangeOfOneKeyOfTheExamples) {
  ScopedEnvLookup env(testing::FakeEnv);
  int read = 0;
  for (const std::string& file : testing::ExampleFiles()) {
    SCOPED_TRACE(file);
    const YAMLValue part = PipelinePart(file);
    auto [original, problems] = UnmarshalPipelineConfig(part, Path());
    ASSERT_TRUE(problems.empty()) << problems.String();
    ForEachYAMLMutation(part, [&](const YAMLValue& changed, const std::string& where) {
      auto [config, changedProblems] = UnmarshalPipelineConfig(changed, Path());
      // Informational problems are let through, as the configuration read with them is still
      // complete enough to compare.
      if (!changedProblems.NotInformational().empty()) return;  // a change the readers refuse
      SCOPED_TRACE(where);
      // Counted after the refusals, so the bound at the end speaks of comparisons really made,
      // summed over all files. Were the readers to refuse nearly everything, the test would fail
      // and not pass quietly.
      read++;
      ExpectDiffMatchesEquality(original, config);
    });
  }
  EXPECT_GT(read, 100);
}

}  // namespace
}  // namespace pivra::config
