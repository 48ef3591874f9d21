// The pipeline configuration difference over configurations read from text:
// what counts as a change (positions in lists, absent against empty, renames,
// variant and queue changes, settings alone) and what does not (mapping order,
// defaults written out, the "quorvane" spelling of the pivra sink), and that
// every sample configuration equals itself.
#include "domain/config/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/settings_readers.h"
#include "domain/config/sink_readers.h"
#include "domain/config/source_readers.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config {
namespace {

using testing::Lines;

// Reads the `sources`, `sinks` and `settings` keys of a configuration text;
// absent keys take the readers' defaults, as in a file that leaves them out.
PipelineConfig Read(std::string_view text) {
  auto [doc, err] = ParseYAML(text);
  EXPECT_FALSE(err) << err.Message();
  PipelineConfig c{.sources = {}, .sinks = {}, .settings = DefaultSettings()};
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
      ADD_FAILURE() << "unexpected key " << key;
    }
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(Lines(problems)) << "\nin:\n" << text;
  }
  return c;
}

std::string Join(std::string_view prefix, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += std::string(prefix) + n + " ";
  return out;
}

// "+name" for added, "-name" for removed, "~name" for changed, each under its
// mapping, then the settings that differ: "" when nothing differs.
std::string Describe(const PipelineConfigDiff& d) {
  std::string out = Join("sources+", d.sources.added) + Join("sources-", d.sources.removed) +
                    Join("sources~", d.sources.changed) + Join("sinks+", d.sinks.added) +
                    Join("sinks-", d.sinks.removed) + Join("sinks~", d.sinks.changed);
  if (d.settings.maxEventSize) out += "settings.maxEventSize ";
  if (d.settings.maxBatchSize) out += "settings.maxBatchSize ";
  if (!out.empty()) out.pop_back();
  return out;
}

// A configuration with the given sources, a loopback sink "out" unless sinks
// are given, and settings only when given.
std::string Cfg(std::string_view sources, std::string_view sinks = "{out: {type: loopback}}",
                std::string_view settings = "") {
  std::string text = "sources: " + std::string(sources) + "\nsinks: " + std::string(sinks) + "\n";
  if (!settings.empty()) text += "settings: " + std::string(settings) + "\n";
  return text;
}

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

class PipelineConfigDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDefaults(); }
};

TEST_F(PipelineConfigDiffTest, SamplesEqualThemselves) {
  for (const char* text : kSamples) {
    SCOPED_TRACE(text);
    PipelineConfig a = Read(text);
    PipelineConfig b = Read(text);
    EXPECT_FALSE(a.sources.empty());
    EXPECT_EQ(Describe(DiffPipelineConfig(a, b)), "");
    EXPECT_FALSE(DiffPipelineConfig(a, b).Changed());
    EXPECT_FALSE(DiffPipelineConfig(a, a).Changed());
  }
}

// Before the first application the running configuration is empty: every
// name of the new one is added; going back to it removes every name.
TEST_F(PipelineConfigDiffTest, AgainstTheEmptyConfiguration) {
  const PipelineConfig empty{};
  EXPECT_FALSE(DiffPipelineConfig(empty, PipelineConfig{}).Changed());

  PipelineConfig c = Read(kSamples[2]);
  PipelineConfigDiff up = DiffPipelineConfig(empty, c);
  EXPECT_TRUE(up.Changed());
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
  const std::string file = "{type: file, sink: out, include: a}";
  const std::string syslog = "{type: syslog, sink: out, mode: udp}";
  const std::string journald = "{type: journald, sink: out}";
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
    EXPECT_EQ(d.Changed(), !c.want.empty());
  }
}

}  // namespace
}  // namespace pivra::config
