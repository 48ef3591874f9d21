// The `sources` mapping and the source union: names, the common keys, the
// choice of variant, refused types, and one minimal source of every type read
// with its built-in defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_testing.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadSourcesText;
using testing::ReadSourceText;

CommonSource Out() {
  CommonSource c;
  c.sink = "out";
  return c;
}

DatabaseQuery Builder() {
  DatabaseQueryBuilder q;
  q.table = "t";
  q.keyColumn = "id";
  q.messageColumn = "msg";
  return q;
}

template <class S>
S ServerDatabase(int64_t port) {
  S s;
  s.common = Out();
  s.sourceDatabaseAuthentication.username = "u";
  s.sourceDatabaseAuthentication.password = "p";
  s.sourceDatabaseCommon.limit = 1000;
  s.sourceDatabaseCommon.query = Builder();
  s.hostname = "db";
  s.port = port;
  s.database = "logs";
  return s;
}

TEST(SourceUnion, MinimalSourceOfEveryTypeTakesTheDefaults) {
  SourceFile file;
  file.common = Out();
  file.include = {"/var/log/*.log"};
  file.fingerprintBytes = 4096;
  file.excludeExtensions = {"xz", "tgz", "z", "zip", "7z"};
  file.inactivityTimeout = 60;

  SourceJournald journald;
  journald.common = Out();

  SourceCmd cmd;
  cmd.common = Out();
  cmd.cmd = "/bin/date";
  cmd.interval = 60;
  cmd.mode = CmdMode("scheduled");
  cmd.outputMode = CmdOutputMode("streaming");

  SourceInternal internal;
  internal.common = Out();
  internal.from = "loop";
  internal.priority = InternalPriority("primary");

  SourceSyslog syslog;
  syslog.common = Out();
  syslog.port = 514;
  syslog.mode = SyslogMode("udp");

  SourceSyslogTLS tls;
  tls.common = Out();
  tls.port = 6514;
  tls.certificateFile = "c.pem";
  tls.keyFile = "k.pem";
  tls.clientAuthentication = SourceSyslogTLSClientAuthenticationNone();
  tls.tls.minVersion = TLSVersion("1_2");
  tls.tls.maxVersion = TLSVersion("1_3");

  SourceOracle oracle;
  oracle.common = Out();
  oracle.sourceDatabaseAuthentication.username = "u";
  oracle.sourceDatabaseAuthentication.password = "p";
  oracle.sourceDatabaseCommon.limit = 1000;
  oracle.sourceDatabaseCommon.query = Builder();
  oracle.servers = {SourceOracleServer{"db", 2484}};
  oracle.serviceName = "svc";
  oracle.database = "logs";

  const std::string db = "sink: out, username: u, password: p, query: {type: builder, table: t, keyColumn: id, "
                         "messageColumn: msg}";
  struct Case {
    std::string text;
    Source want;
    std::string_view type;
  } cases[] = {
      {"{type: file, sink: out, include: /var/log/*.log}", file, "file"},
      {"{type: journald, sink: out}", journald, "journald"},
      {"{type: cmd, sink: out, cmd: /bin/date, mode: scheduled}", cmd, "cmd"},
      {"{type: internal, sink: out, from: loop}", internal, "internal"},
      {"{type: syslog, sink: out, mode: udp}", syslog, "syslog"},
      {"{type: syslog_tls, sink: out, certificateFile: c.pem, keyFile: k.pem}", tls, "syslog_tls"},
      {"{type: mysql, " + db + ", hostname: db, database: logs}", ServerDatabase<SourceMySQL>(3306), "mysql"},
      {"{type: postgres, " + db + ", hostname: db, database: logs}", ServerDatabase<SourcePostgres>(5432),
       "postgres"},
      {"{type: mssql, " + db + ", hostname: db, database: logs}", ServerDatabase<SourceSQLServer>(1433), "mssql"},
      {"{type: oracle, " + db + ", servers: [{hostname: db}], serviceName: svc, database: logs}", oracle, "oracle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [got, problems] = ReadSourceText(c.text);
    EXPECT_THAT(problems, IsEmpty());
    EXPECT_TRUE(got == c.want);
    EXPECT_EQ(got.SourceType(), c.type);
    EXPECT_EQ(got.CommonSource(), Out());
  }
}

TEST(SourceUnion, RefusedAndUnknownTypes) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"{type: File, sink: out, include: a}",
       {"sources.s.include: invalid field (Error)", "sources.s.type: unsupported type \"File\" (Error)"}},
      {"{type: ' file', sink: out, include: a}",
       {"sources.s.include: invalid field (Error)", "sources.s.type: unsupported type \" file\" (Error)"}},
      {"{type: unifiedlog, sink: out, include: a}",
       {"sources.s.include: invalid field (Error)", "sources.s.type: unsupported type \"unifiedlog\" (Error)"}},
      {"{type: wineventlog, sink: out, channels: [a]}",
       {"sources.s.channels: invalid field (Error)", "sources.s.type: unsupported type \"wineventlog\" (Error)"}},
      {"{type: lipsum, sink: out}", {"sources.s.type: unsupported type \"lipsum\" (Error)"}},
      // Without a type the common keys are still read; every other key is
      // foreign.
      {"{sink: 'a b', parser: p, transforms: [], include: a, mode: tcp}",
       {"sources.s.type: missing key (Error)",
        "sources.s.sink: value must match the pattern ^[a-zA-Z0-9._-]*$ (Error)",
        "sources.s.include: invalid field (Error)", "sources.s.mode: invalid field (Error)",
        "sources.s.type: unsupported type \"\" (Error)"}},
      {"{type: 5, sink: out}",
       {"sources.s.type: invalid type int, wanted string (Error)", "sources.s.type: unsupported type \"\" (Error)"}},
      {"[type, file]", {"sources.s: invalid type []interface {}, wanted map (Error)"}},
      {"", {"sources.s: invalid type <nil>, wanted map (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [got, problems] = ReadSourceText(c.text);
    EXPECT_EQ(problems, c.problems);
    EXPECT_TRUE(got.Empty());  // no member was built
  }
}

TEST(SourceUnion, CommonKeys) {
  auto bare = ReadSourceText("{type: journald, sink: out}");
  EXPECT_FALSE(bare.source.CommonSource().parser.IsDefined());
  EXPECT_FALSE(bare.source.CommonSource().transforms.IsDefined());

  auto given = ReadSourceText("{type: journald, sink: out, parser: '', transforms: []}");
  EXPECT_THAT(given.problems, IsEmpty());
  EXPECT_EQ(given.source.CommonSource().parser, optional::Some(std::string()));
  EXPECT_EQ(given.source.CommonSource().transforms, optional::Some(std::vector<Transform>{}));

  auto filter = ReadSourceText(
      "{type: journald, sink: out, transforms: [{type: regex_filter, pattern: x, mode: include}]}");
  EXPECT_THAT(filter.problems, IsEmpty());
  const std::vector<Transform> transforms = filter.source.CommonSource().transforms.OrZero();
  ASSERT_EQ(transforms.size(), 1u);
  EXPECT_EQ(transforms[0].TransformType(), "regex_filter");

  auto missing = ReadSourceText("{type: journald, parser: 7, transforms: x, directory: /j}");
  EXPECT_THAT(missing.problems,
              ElementsAre("sources.s.sink: missing key (Error)",
                          "sources.s.parser: invalid type int, wanted string (Error)",
                          "sources.s.transforms: invalid type string, wanted array (Error)"));
  EXPECT_EQ(missing.source.Get<SourceJournald>().directory, optional::Some("/j"));
}

TEST(SourceUnion, ProblemOrderOfOneSource) {
  auto [got, problems] = ReadSourceText(
      "{type: file, sink: 'a b', include: [], extra: 1, multiLineBeginsWith: a, multiLineEndsWith: b, sink: x}");
  EXPECT_THAT(problems,
              ElementsAre("sources.s.sink: duplicate field (Error)",
                          "sources.s.sink: value must match the pattern ^[a-zA-Z0-9._-]*$ (Error)",
                          "sources.s.include: array must contain at least 1 elements (Error)",
                          "sources.s.extra: invalid field (Error)",
                          "sources.s: only one of these fields can be specified: multiLineBeginsWith, "
                          "multiLineContinuesWith, multiLineEndsWith (Error)"));
}

TEST(Sources, NamesAndTheMapping) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> problems;
  } cases[] = {
      {"{}", {}, {}},
      {"[a]", {}, {"sources: invalid type []interface {}, wanted map (Error)"}},
      {"{a.b_C-9: {type: journald, sink: out}}", {"a.b_C-9"}, {}},
      // A refused name drops its item unread: the value's own faults never show.
      {"{'a b': {type: nope}}", {}, {"sources: value must match the pattern ^[a-zA-Z0-9._-]*$ (Error)"}},
      {"{" + std::string(256, 'n') + ": {type: nope}}",
       {},
       {"sources: value cannot be more than 255 characters (Error)"}},
      {"{7: {type: nope}}",
       {},
       {"sources: invalid type int, wanted string (Error)", "sources: value must be at least 1 characters (Error)"}},
      {"{a: {type: journald, sink: out}, a: {type: nope}}", {"a"}, {"sources: duplicate field \"a\" (Error)"}},
      // A refused source keeps its name next to its error.
      {"{a: {type: nope, sink: out}}", {"a"}, {"sources.a.type: unsupported type \"nope\" (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [sources, problems] = ReadSourcesText(c.text);
    std::vector<std::string> names;
    for (const auto& [name, source] : sources) names.push_back(name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(problems, c.problems);
  }
}

}  // namespace
}  // namespace pivra::config
