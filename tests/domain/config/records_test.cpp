// The configuration records: the two accessors of every union, member
// selection, named text types and record equality.
#include "domain/config/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/config_snippets.h"

namespace pivra::config {
namespace {

// The type key each member answers, whatever its fields hold.
template <class U, class Accessor>
std::vector<std::string> Types(std::vector<U> members, Accessor type) {
  // The accessor's result may be a temporary. The view is taken and copied into an owned string
  // within one expression, so nothing in the returned list points at text that has already gone.
  std::vector<std::string> out;
  for (const U& m : members) out.push_back(std::string(std::string_view(type(m))));
  return out;
}

TEST(Records, TypeAccessors) {
  // U is named explicitly because a braced list of different record types gives the compiler no
  // single type to deduce; each record converts to the union on its way into the vector. The
  // expected keys are matched by position, so a new member goes at the same place in both lists. A
  // key need not resemble its record's name: SourceSQLServer answers "mssql".
  EXPECT_EQ(Types<Source>({SourceFile{}, SourceCmd{}, SourceSyslog{}, SourceSyslogTLS{}, SourceJournald{},
                           SourceInternal{}, SourceMySQL{}, SourcePostgres{}, SourceSQLServer{}, SourceOracle{}},
                          [](const Source& s) { return s.SourceType(); }),
            (std::vector<std::string>{"file", "cmd", "syslog", "syslog_tls", "journald", "internal", "mysql",
                                      "postgres", "mssql", "oracle"}));
  EXPECT_EQ(
      Types<Sink>({SinkPivra{}, SinkTessary{}, SinkHec{}, SinkLoopback{}}, [](const Sink& s) { return s.SinkType(); }),
      (std::vector<std::string>{"pivra", "tessary", "hec", "loopback"}));
  EXPECT_EQ(Types<Queue>({QueueMemory{}, QueueDisk{}, QueueNop{}}, [](const Queue& q) { return q.QueueType(); }),
            (std::vector<std::string>{"memory", "disk", "nop"}));
  EXPECT_EQ(Types<Transform>({TransformRegexFilter{}, TransformStaticFields{}, TransformKubernetes{}},
                             [](const Transform& t) { return t.TransformType(); }),
            (std::vector<std::string>{"regex_filter", "static_fields", "kubernetes"}));
  // The mode keys are spelled as they appear in the YAML, so this union uses "localConfig" where
  // the source union uses underscores, as in "syslog_tls".
  EXPECT_EQ(Types<FleetManagement>(
                {FleetManagementFull{}, FleetManagementLocalConfig{}, FleetManagementLegacy{}, FleetManagementNone{}},
                [](const FleetManagement& f) { return f.FleetManagementMode(); }),
            (std::vector<std::string>{"full", "localConfig", "legacy", "none"}));
  EXPECT_EQ(Types<LocalAPIListener>({LocalAPIListenerAuto{}, LocalAPIListenerUnix{}, LocalAPIListenerTCP{}},
                                    [](const LocalAPIListener& l) { return l.LocalAPIListenerType(); }),
            (std::vector<std::string>{"auto", "unix", "tcp"}));
  EXPECT_EQ(Types<DatabaseQuery>({DatabaseQueryBuilder{}, DatabaseQueryCustom{}},
                                 [](const DatabaseQuery& q) { return q.DatabaseQueryType(); }),
            (std::vector<std::string>{"builder", "custom"}));
  EXPECT_EQ(
      Types<SourceSyslogTLSClientAuthentication>(
          {SourceSyslogTLSClientAuthenticationNone{}, SourceSyslogTLSClientAuthenticationCA{},
           SourceSyslogTLSClientAuthenticationFingerprint{}},
          [](const SourceSyslogTLSClientAuthentication& a) { return a.SourceSyslogTLSClientAuthenticationType(); }),
      (std::vector<std::string>{"none", "ca", "fingerprint"}));
  // One value is compared directly, without the table helper. The key carries a hyphen,
  // "cisco-ise", unlike the other unions' keys.
  EXPECT_EQ(SourceSyslogUDPJoining(SourceSyslogUDPJoiningCiscoISE{}).SourceSyslogUDPJoiningType(), "cisco-ise");
}

TEST(Records, CommonAccessorAndMemberSelection) {
  // transforms is defined but empty, which differs from leaving it out. Comparing the whole record
  // below therefore also proves that reading through the union keeps that distinction.
  CommonSource common{
      .sink = "out", .parser = optional::Some("json"), .transforms = optional::Some(std::vector<Transform>{})};
  Source s = SourceJournald{.common = common, .currentBootOnly = true};
  EXPECT_EQ(s.CommonSource(), common);
  EXPECT_TRUE(s.Is<SourceJournald>());
  // If is the probe that does not throw: asking for a member the union does not hold gives a null
  // pointer, so a caller can test and read in one step.
  EXPECT_EQ(s.If<SourceFile>(), nullptr);
  // This has to be an ASSERT: the Get that follows needs the member to be there, and stopping here
  // gives a clear failure instead of an exception.
  ASSERT_NE(s.If<SourceJournald>(), nullptr);
  EXPECT_TRUE(s.Get<SourceJournald>().currentBootOnly);

  // The full action sits two unions deep: the sink's common record holds a queue union, whose own
  // common record holds the action. Both accessors have to reach through whichever member is held,
  // here SinkHec and then QueueDisk.
  Sink k = SinkHec{.common = CommonSink{.queue = QueueDisk{.common = {QueueFullAction("deleteOldest")}}, .workers = 2}};
  EXPECT_EQ(k.CommonSink().workers, 2);
  EXPECT_EQ(k.CommonSink().queue.CommonQueue().fullAction, "deleteOldest");
}

// An empty union must never pass for its first member: that is how a refused
// fleet-management mode once looked like mode "full".
TEST(Records, EmptyUnionIsNoMember) {
  // Default construction is the empty state: no member is chosen, not even the first one listed.
  const FleetManagement empty;
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(empty.HasMember());
  EXPECT_FALSE(empty.Is<FleetManagementFull>());
  EXPECT_EQ(empty.If<FleetManagementFull>(), nullptr);
  // Get refuses an empty union with an exception, while If answers null and the mode accessor
  // answers an empty text. Code that may meet an empty union has to use one of the last two or
  // check HasMember first.
  EXPECT_THROW(empty.Get<FleetManagementFull>(), std::bad_variant_access);
  EXPECT_EQ(empty.FleetManagementMode(), "");
  // Two empty unions are equal, so whole records that contain them can still be compared.
  EXPECT_EQ(empty, FleetManagement());
  EXPECT_NE(empty, FleetManagement(FleetManagementFull{}));  // a zero member is still a member
  EXPECT_TRUE(FleetManagement(FleetManagementFull{}).HasMember());

  // On an empty union the common accessor gives a zero record instead of failing, and the queue
  // inside that record is itself an empty union. A caller cannot tell this answer from a sink
  // whose common fields are all zero, so emptiness has to be tested on the union.
  const Sink sink;
  EXPECT_EQ(sink.SinkType(), "");
  EXPECT_EQ(sink.CommonSink(), CommonSink{});
  EXPECT_TRUE(sink.CommonSink().queue.Empty());
  EXPECT_EQ(Source().CommonSource(), CommonSource{});
  EXPECT_EQ(Source().SourceType(), "");
}

// After a reading without error problems every union holds a member, down to
// the nested ones; only an undefined Optional holds none.
TEST(Records, ReadConfigurationHasNoEmptyUnion) {
  // The text leaves out api.listener, clientAuthentication on the tls source and the queue of the
  // loopback sink. The checks below thus cover unions that are filled in when their key is absent,
  // as well as those written out.
  const Config c = testing::ConfigFromYAML(R"(
fleetManagement: {mode: localConfig, url: https://fleet.example}
api: {enabled: true}
sources:
  app:
    type: file
    sink: out
    include: [/var/log/app.log]
    transforms: [{type: static_fields, fields: {env: prod}}]
  udp: {type: syslog, sink: out, mode: udp, joining: {type: cisco-ise}}
  tls: {type: syslog_tls, sink: out, certificateFile: c.pem, keyFile: k.pem}
  db: {type: mysql, sink: out, username: u, password: p, hostname: h, database: d,
       query: {type: custom, selectQuery: 'SELECT 1', keyColumn: id, messageColumn: m}}
  journal: {type: journald, sink: out}
sinks:
  out: {type: loopback}
  hec: {type: hec, url: https://hec.example, token: t, queue: {type: disk, maxLimitInMB: 1}}
)");
  EXPECT_TRUE(c.staticConfig.fleetManagement.Is<FleetManagementLocalConfig>());
  EXPECT_TRUE(c.staticConfig.api.listener.HasMember());
  // The count is asserted before the loop because a loop over an empty map would pass without
  // checking anything, and the lookups by name further down need these entries.
  ASSERT_EQ(c.pipelineConfig.sources.size(), 5u);
  for (const auto& [name, source] : c.pipelineConfig.sources) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(source.HasMember());
    const CommonSource common = source.CommonSource();  // a copy: keep it alive for the loop
    // OrZero turns an undefined list into an empty one, so sources without transforms pass through
    // here with no iterations.
    for (const Transform& t : common.transforms.OrZero()) EXPECT_TRUE(t.HasMember());
  }
  // One check covers two conditions: an undefined joining would come out of OrZero as an empty
  // union, and HasMember would then be false.
  EXPECT_TRUE(c.pipelineConfig.sources.at("udp").Get<SourceSyslog>().joining.OrZero().HasMember());
  EXPECT_TRUE(c.pipelineConfig.sources.at("tls").Get<SourceSyslogTLS>().clientAuthentication.HasMember());
  EXPECT_TRUE(c.pipelineConfig.sources.at("db").Get<SourceMySQL>().sourceDatabaseCommon.query.HasMember());
  for (const auto& [name, sink] : c.pipelineConfig.sinks) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(sink.HasMember());
    // The loopback sink has no queue key and the hec sink asks for a disk queue, so both the
    // filled-in and the written case pass through this line.
    EXPECT_TRUE(sink.CommonSink().queue.HasMember());
  }
  // The syslog TCP source leaves `joining` out: undefined, not an empty union.
  EXPECT_FALSE(testing::SourceFromYAML("{type: syslog, sink: out, mode: tcp}").Get<SourceSyslog>().joining.IsDefined());
}

TEST(Records, EqualityIsFieldByField) {
  Config a;
  a.pipelineConfig.sinks["out"] = SinkPivra{.httpSink = HTTPSink{.url = "https://a"}};
  // b is an independent copy. Replacing its sink below must leave a unchanged, since a is compared
  // again later.
  Config b = a;
  EXPECT_EQ(a, b);

  b.pipelineConfig.sinks["out"] = SinkTessary{.httpSink = HTTPSink{.url = "https://a"}};
  EXPECT_NE(a, b);  // same fields, other member

  // c starts again from a, so the defined insecure value is the sole difference in the comparison
  // that follows.
  Config c = a;
  c.pipelineConfig.sinks["out"] =
      SinkPivra{.httpSink = HTTPSink{.url = "https://a", .tls = TLS{.insecure = optional::Some(false)}}};
  EXPECT_NE(a, c);  // a defined false is not an absent key

  // The same distinction for lists: transforms left out and transforms given as an empty list are
  // different records, although both would run no transform.
  CommonSource without;
  CommonSource empty{.transforms = optional::Some(std::vector<Transform>{})};
  EXPECT_NE(without, empty);
  EXPECT_NE(CmdMode("streaming"), CmdMode("scheduled"));
}

TEST(Records, TextTypesPrintTheirText) {
  EXPECT_EQ(fmt::format("{}", CmdOutputMode("consolidateOutput")), "consolidateOutput");
  // The format specification applies to the text itself: "1_2" has three characters, so right
  // alignment in a width of six puts three blanks before it.
  EXPECT_EQ(fmt::format("[{:>6}]", TLSVersion("1_2")), "[   1_2]");
  std::ostringstream os;
  os << FileEncoding("UTF-16LE");
  EXPECT_EQ(os.str(), "UTF-16LE");
  EXPECT_EQ(optional::Some(LogLevel("warn")).String(), "Some(warn)");
  // A named text type compares with a plain literal directly, without a conversion at the call
  // site.
  EXPECT_TRUE(InternalPriority("primary") == "primary");
}

// An Optional of a record prints "Some(%v)" with the record's fields in
// order, or "Empty()"; its GoString names the record actually held, which for
// a union is the member, not the union.
TEST(Records, OptionalsOfRecordsPrint) {
  // The variable has the union's type, not the member's. The Optional built from it is therefore
  // an Optional of the union, yet its GoString is expected to name SourceSyslogUDPJoiningCiscoISE.
  const SourceSyslogUDPJoining ise = SourceSyslogUDPJoiningCiscoISE{
      .bufferSize = 16, .windowSize = 1000, .eventLimit = 20, .regex = optional::Some("x")};
  // The token contains a quote on purpose: String prints it raw, as t"1, while GoString quotes and
  // escapes it. The explicit int64_t fixes the type of the inner Optional, which shows up as
  // Some[int64].
  const AutoEnrollment enrollment{.enrollmentToken = "t\"1", .ephemeralTimeoutHours = optional::Some(int64_t{24})};
  // The first transform leaves field undefined, so its printed form has Empty() between the common
  // record and the pattern.
  const std::vector<Transform> transforms = {
      TransformRegexFilter{.pattern = "debug", .mode = RegexFilterMode("exclude")},
      TransformStaticFields{.fields = {{"env", "prod"}}},
  };
  // In the expected texts a leading {} is the nested common record, which has no printed fields
  // here. An undefined Optional has no member to name, so its GoString falls back to the union's
  // name, and a defined Optional around an empty union prints Some(<nil>).
  struct Case {
    std::string got, want;
  } cases[] = {
      {optional::Some(ise).String(), "Some({{} 16 1000 20 Some(x)})"},
      {optional::Some(ise).GoString(),
       "Some[config::SourceSyslogUDPJoiningCiscoISE](config::SourceSyslogUDPJoiningCiscoISE{"
       "common:config::CommonSourceSyslogUDPJoining{}, bufferSize:16, windowSize:1000, eventLimit:20, "
       "regex:Some[string](\"x\")})"},
      {Optional<SourceSyslogUDPJoining>().String(), "Empty()"},
      {Optional<SourceSyslogUDPJoining>().GoString(), "Empty[config::SourceSyslogUDPJoining]()"},
      {optional::Some(enrollment).String(), "Some({t\"1 Some(24)})"},
      {optional::Some(enrollment).GoString(),
       "Some[config::AutoEnrollment](config::AutoEnrollment{enrollmentToken:\"t\\\"1\", "
       "ephemeralTimeoutHours:Some[int64](24)})"},
      {optional::Some(transforms).String(), "Some([{{} Empty() debug exclude} {{} map[env:prod]}])"},
      {optional::Some(transforms).GoString(),
       "Some[[]config::Transform]([]config::Transform{config::TransformRegexFilter{common:config::CommonTransform{}, "
       "field:Empty[string](), pattern:\"debug\", mode:\"exclude\"}, "
       "config::TransformStaticFields{common:config::CommonTransform{}, fields:map[string]string{\"env\":\"prod\"}}})"},
      {optional::Some(Source()).String(), "Some(<nil>)"},
      {optional::Some(LogLevel("info")).GoString(), "Some[config::LogLevel](\"info\")"},
      {Optional<FileEncoding>().GoString(), "Empty[config::FileEncoding]()"},
      {fmt::format("{}", optional::Some(Settings{.maxEventSize = 1, .maxBatchSize = 2})), "Some({1 2})"},
  };
  // No trace is needed here: a failure prints both texts, which identify the row.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace pivra::config
