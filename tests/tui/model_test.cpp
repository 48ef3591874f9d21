// Decoding the status API's documents into the dashboard's records, the
// entity list, and the fetches against a real server.
#include "tui/model.h"

#include <gtest/gtest.h>

#include <thread>

#include "localapi/client.h"
#include "localapi/listener.h"
#include "localapi/server.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/registry.h"
#include "pivralog/ring.h"
#include "support/tempdir.h"

namespace pivra::tui {
namespace {

// Uses EXPECT because a fatal assertion cannot return from a function that has a result. On
// failure the test is marked as failed and goes on with empty metrics. The error is read only when
// the check fails, as a streamed message is not evaluated otherwise.
Metrics Decode(std::string_view body) {
  auto m = decodeMetrics(body);
  EXPECT_TRUE(m.has_value()) << body << ": " << m.error().Message();
  return m.value_or(Metrics{});
}

TEST(Wrappers, TypeKeysChooseTheRecord) {
  // Four keys share the HTTP record, and the key itself is kept in Type so that the sink can be
  // labelled later. An unknown key, no key at all or two known keys at once leave the wrapper
  // empty, and none of these counts as an error.
  const struct {
    std::string_view json;
    SinkKind kind;
    std::string_view type;
  } sinks[] = {
      {R"({"pivra": {"workers": {"value": 3}}})", SinkKind::kHTTP, "pivra"},
      {R"({"hec": {}})", SinkKind::kHTTP, "hec"},
      {R"({"tessary": {}})", SinkKind::kHTTP, "tessary"},
      {R"({"quorvane": {}})", SinkKind::kHTTP, "quorvane"},
      {R"({"loopback": {"sent_bytes": {"count": 2}}})", SinkKind::kLoopback, ""},
      {R"({"console": {"x": 1}})", SinkKind::kNone, ""},
      {R"({"Hec": {}})", SinkKind::kNone, ""},  // byte for byte
      {R"({})", SinkKind::kNone, ""},
      {R"({"hec": {}, "loopback": {}})", SinkKind::kNone, ""},
  };
  for (const auto& c : sinks) {
    SinkWrapper w;
    // UnmarshalJSON returns an error that converts to bool, so false means success.
    ASSERT_FALSE(w.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(w.Kind(), c.kind) << c.json;
    // std::get throws when the wrapper holds another record, so Type is looked at only for the
    // HTTP kind.
    if (c.kind == SinkKind::kHTTP) {
      EXPECT_EQ(std::get<SinkHTTP>(w.Sink).Type, c.type);
    }
  }

  // The key in the document is "nop"; "direct" is only the label the dashboard shows for that
  // queue and is not recognised as a key.
  const struct {
    std::string_view key;
    QueueKind kind;
  } queues[] = {{"disk", QueueKind::kDisk},
                {"memory", QueueKind::kMemory},
                {"nop", QueueKind::kNop},
                {"direct", QueueKind::kNone}};
  for (const auto& c : queues) {
    QueueWrapper w;
    // Doubled braces are fmt's way to write literal ones; the first row becomes {"disk":
    // {"size_bytes": {"value": 7}}}.
    ASSERT_FALSE(w.UnmarshalJSON(fmt::format(R"({{"{}": {{"size_bytes": {{"value": 7}}}}}})", c.key)));
    EXPECT_EQ(w.Kind(), c.kind) << c.key;
  }

  // The last row lacks the underscore of "syslog_tls": keys have to match exactly.
  const struct {
    std::string_view key;
    SourceKind kind;
  } sources[] = {
      {"cmd", SourceKind::kCMD},
      {"file", SourceKind::kFile},
      {"internal", SourceKind::kInternal},
      {"journald", SourceKind::kJournald},
      {"unifiedlog", SourceKind::kUnifiedLog},
      {"wineventlog", SourceKind::kWinEventLog},
      {"mssql", SourceKind::kMSSQL},
      {"mysql", SourceKind::kMySQL},
      {"oracle", SourceKind::kOracle},
      {"postgres", SourceKind::kPostgres},
      {"syslog", SourceKind::kSyslog},
      {"syslog_tls", SourceKind::kSyslogTLS},
      {"syslogtls", SourceKind::kNone},
  };
  for (const auto& c : sources) {
    SourceWrapper w;
    ASSERT_FALSE(w.UnmarshalJSON(fmt::format(R"({{"{}": {{}}}})", c.key)));
    EXPECT_EQ(w.Kind(), c.kind) << c.key;
  }
}

TEST(Wrappers, FieldsAreReadAndMissingOnesStayZero) {
  SinkWrapper sink;
  // Besides the known fields the document holds "extra", "stddev" and "not_listed". They are
  // passed over whatever their type, so an agent that reports more than the dashboard reads causes
  // no failure.
  ASSERT_FALSE(sink.UnmarshalJSON(R"({"hec": {
      "sent_bytes": {"count": 10, "1m.rate": 1.5, "5m.rate": 2.5, "15m.rate": 3.5, "mean.rate": 4.5, "extra": "x"},
      "latest_attempt": {"value": 1700000000000},
      "request_size": {"median": 1, "75%": 2, "95%": 3, "99%": 4, "99.9%": 5, "count": 9, "stddev": 0.5},
      "time_to_send": {"99%": 1234567890, "1m.rate": 2},
      "not_listed": {"count": "text is fine here"}}})"));
  const auto& h = std::get<SinkHTTP>(sink.Sink);
  EXPECT_EQ(h.SentBytes.Count, 10);
  EXPECT_EQ(h.SentBytes.Rate1m, 1.5);
  EXPECT_EQ(h.SentBytes.Rate5m, 2.5);
  EXPECT_EQ(h.SentBytes.Rate15m, 3.5);
  EXPECT_EQ(h.SentBytes.RateMean, 4.5);
  EXPECT_EQ(h.LatestAttempt.Value, 1700000000000);
  // Absent from the document, so it stays 0, which the dashboard shows as "never".
  EXPECT_EQ(h.LatestSuccessfulRequest.Value, 0);
  EXPECT_EQ(h.RequestSize.Median, 1);
  EXPECT_EQ(h.RequestSize.P75, 2);
  EXPECT_EQ(h.RequestSize.P95, 3);
  EXPECT_EQ(h.RequestSize.P99, 4);
  EXPECT_EQ(h.RequestSize.P999, 5);
  EXPECT_EQ(h.TimeToSend.P99, 1234567890);
  EXPECT_EQ(h.Workers.Value, 0);

  // The file source's nested objects; syslog_tls reads its connections as a
  // counter, as syslog does.
  SourceWrapper file;
  // The record is flat although the document is nested: fields below "manager" and "scanner" land
  // directly in SourceFile. The number of files is a counter ("count") and the number of
  // directories a gauge ("value").
  ASSERT_FALSE(file.UnmarshalJSON(R"({"file": {"published_bytes": {"count": 1},
      "manager": {"active_files": {"value": 4}},
      "scanner": {"number_of_files": {"count": 12}, "number_of_directories": {"value": 3},
                  "new_files": {"count": 5}, "scan_duration": {"median": 8}}}})"));
  const auto& f = std::get<SourceFile>(file.Source);
  EXPECT_EQ(f.PublishedBytes.Count, 1);
  EXPECT_EQ(f.ActiveFiles.Value, 4);
  EXPECT_EQ(f.NumberOfFiles.Count, 12);
  EXPECT_EQ(f.NumberOfDirectories.Value, 3);
  EXPECT_EQ(f.NewFiles.Count, 5);
  EXPECT_EQ(f.ScanDuration.Median, 8);

  for (std::string_view key : {"syslog", "syslog_tls"}) {
    SourceWrapper s;
    ASSERT_FALSE(s.UnmarshalJSON(fmt::format(R"({{"{}": {{"active_connections": {{"count": 6}}}}}})", key)));
    // One visitor reads the field from either syslog record. It has to compile for every record
    // the variant can hold, so those without ActiveConnections return -1, which then fails the
    // comparison with 6.
    const std::int64_t n = std::visit(
        [](const auto& r) -> std::int64_t {
          if constexpr (requires { r.ActiveConnections; }) return r.ActiveConnections.Count;
          return -1;
        },
        s.Source);
    EXPECT_EQ(n, 6) << key;
  }

  SourceWrapper db;
  // Timers and histograms use the same percentile keys: "95%" fills P95 and "median" fills Median.
  // Percentiles that are not given stay zero.
  ASSERT_FALSE(db.UnmarshalJSON(R"({"postgres": {"latest_poll_timestamp": {"value": 5},
      "query_execution_time": {"95%": 7.5}, "rows_per_execution": {"median": 2}}})"));
  const auto& pg = std::get<SourcePostgres>(db.Source);
  EXPECT_EQ(pg.LatestPollTimestamp.Value, 5);
  EXPECT_EQ(pg.QueryExecutionTime.P95, 7.5);
  EXPECT_EQ(pg.RowsPerExecution.Median, 2);
}

TEST(Wrappers, WrongKindsFail) {
  // A field that is read has to have the right JSON type; numbers are neither rounded nor parsed
  // from text. 9223372036854775808 is one above the largest int64, so it is refused instead of
  // wrapping around.
  const std::string_view bad[] = {
      R"({"hec": {"sent_bytes": {"count": 1.5}}})",               // fraction in an integer
      R"({"hec": {"workers": {"value": "3"}}})",                  // text in an integer
      R"({"hec": {"sent_bytes": {"1m.rate": "fast"}}})",          // text in a float
      R"({"hec": {"sent_bytes": 5}})",                            // value object not an object
      R"({"hec": {"workers": {"value": 9223372036854775808}}})",  // beyond int64
      R"({"hec": []})",                                           // metrics not an object
      R"([])",                                                    // component not an object
      R"({"hec": {})",                                            // not JSON
  };
  for (std::string_view json : bad) {
    // A fresh wrapper for each document, so that kNone afterwards shows that the failed decoding
    // stored nothing.
    SinkWrapper w;
    EXPECT_TRUE(w.UnmarshalJSON(json)) << json;
    EXPECT_EQ(w.Kind(), SinkKind::kNone) << json;  // left as it was
  }
  // A failure keeps what the wrapper held.
  SinkWrapper kept;
  ASSERT_FALSE(kept.UnmarshalJSON(R"({"loopback": {}})"));
  // The key "hec" is known and would have changed the kind, but 0.5 does not fit the integer
  // field. The loopback record stays, so a wrapper changes only once the whole component has been
  // decoded.
  EXPECT_TRUE(kept.UnmarshalJSON(R"({"hec": {"workers": {"value": 0.5}}})"));
  EXPECT_EQ(kept.Kind(), SinkKind::kLoopback);

  SourceWrapper file;
  // The same strictness holds inside the nested objects, and for the nested objects themselves.
  EXPECT_TRUE(file.UnmarshalJSON(R"({"file": {"scanner": {"number_of_files": {"count": 1.5}}}})"));
  EXPECT_TRUE(file.UnmarshalJSON(R"({"file": {"manager": 3}})"));
  // null reads as absent.
  EXPECT_FALSE(file.UnmarshalJSON(R"({"file": {"manager": null, "published_bytes": {"count": null}}})"));
  // Unknown keys are not read, whatever their values hold.
  EXPECT_FALSE(file.UnmarshalJSON(R"({"console": {"count": 1.5}})"));
}

// A syslog source that sizes datagrams reads UDP; one that does not, TCP.
TEST(Metrics, SyslogOverUDPIsToldByItsDatagramSizes) {
  // Sources are grouped by sink name, then by source name, then by type key. The two sources
  // differ only in whether "datagram_sizes" is present, and that is what sets the flag.
  const Metrics m = Decode(R"({
    "sources": {"a": {"udp": {"syslog": {"datagram_sizes": {"99%": 3072}}}, "tcp": {"syslog": {}}}}
  })");
  const auto& sources = m.Sources.at("a");
  EXPECT_TRUE(std::get<SourceSyslog>(sources.at("udp").Source).Datagrams);
  EXPECT_EQ(std::get<SourceSyslog>(sources.at("udp").Source).DatagramSizes.P99, 3072);
  EXPECT_FALSE(std::get<SourceSyslog>(sources.at("tcp").Source).Datagrams);
}

TEST(Metrics, DocumentDecodingAndEntities) {
  // Names are deliberately out of order here. The sink "c" has an unknown type and no queue,
  // "orphan" has a source but no sink, and "agent" is a section the dashboard does not read, so
  // its fraction does no harm.
  const Metrics m = Decode(R"({
    "sinks": {"b": {"loopback": {}}, "a": {"hec": {}}, "c": {"console": {}}},
    "queues": {"a": {"memory": {"size_bytes": {"value": 100}}}, "b": {"nop": {}}},
    "sources": {"a": {"z": {"syslog": {}}, "y": {"file": {}}}, "orphan": {"s": {"cmd": {}}}},
    "agent": {"goroutines": {"value": 1.5}}
  })");
  const auto entities = getEntities(m);
  std::vector<std::pair<std::string, std::string>> names;
  // Each sink is followed by its queue and then by its sources, sorted by name. For "a" this gives
  // a, queue, y, z, although the document lists z first. The queue's row is always named "queue",
  // so only the Sink field tells which one it is.
  for (const auto& e : entities) names.emplace_back(e.Name, e.Sink);
  const std::vector<std::pair<std::string, std::string>> want{{"a", "a"}, {"queue", "a"}, {"y", "a"}, {"z", "a"},
                                                              {"b", "b"}, {"queue", "b"}, {"c", "c"}, {"queue", "c"}};
  EXPECT_EQ(names, want);

  // Fatal, because the lines below index into the list.
  ASSERT_EQ(entities.size(), want.size());
  EXPECT_EQ(std::get<SinkWrapper>(entities[0].Obj).Kind(), SinkKind::kHTTP);
  EXPECT_EQ(std::get<QueueWrapper>(entities[1].Obj).Kind(), QueueKind::kMemory);
  EXPECT_EQ(std::get<SourceWrapper>(entities[2].Obj).Kind(), SourceKind::kFile);
  EXPECT_EQ(std::get<SourceWrapper>(entities[3].Obj).Kind(), SourceKind::kSyslog);
  EXPECT_EQ(std::get<QueueWrapper>(entities[5].Obj).Kind(), QueueKind::kNop);
  // A sink of unknown type keeps its row with an empty wrapper, so it remains visible in the list.
  EXPECT_EQ(std::get<SinkWrapper>(entities[6].Obj).Kind(), SinkKind::kNone);
  EXPECT_EQ(std::get<QueueWrapper>(entities[7].Obj).Kind(), QueueKind::kNone);  // absent from queues

  // The orphan source is counted but not listed.
  EXPECT_EQ(countSinksAndSources(m), std::make_pair(3, 3));

  // A document without any of the three sections is valid and simply has nothing to list.
  const Metrics empty = Decode("{}");
  EXPECT_TRUE(getEntities(empty).empty());
  EXPECT_EQ(countSinksAndSources(empty), std::make_pair(0, 0));

  // Names sort by bytes, not by locale or case.
  const Metrics bytes = Decode(R"({"sinks": {"\u00e9": {}, "Z": {}, "a": {}}})");
  std::vector<std::string> order;
  for (const auto& e : getEntities(bytes)) {
    // Queue rows would only repeat the same name after each sink. What remains is ordered by byte:
    // Z is 0x5A, a is 0x61, and the escaped letter decodes to UTF-8 that starts with 0xC3.
    if (e.Name != "queue") order.push_back(e.Name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "\xc3\xa9"}));
}

TEST(Metrics, AnyWrongKindFailsTheWholeDocument) {
  // One wrong value deep inside a single component is enough to refuse the document; the caller
  // gets an error and no partial metrics. An empty or truncated body is refused in the same way.
  const std::string_view bad[] = {
      R"({"sources": {"a": {"s": {"file": {"published_events": {"count": 1.5}}}}}})",
      R"({"queues": {"a": {"disk": {"used_bytes": {"value": 1.5}}}}})",
      R"({"sinks": {"a": {"hec": {"successful_requests": {"count": 1.5}}}}})",
      R"({"sinks": []})",
      R"({"sources": {"a": 1}})",
      R"({"queues": {"a": "disk"}})",
      R"([])",
      R"({"sinks": )",
      "",
  };
  for (std::string_view body : bad) {
    auto m = decodeMetrics(body);
    EXPECT_FALSE(m.has_value()) << body;
    // The error may be read only when there is no value, and EXPECT_FALSE does not stop the loop
    // if decoding succeeded after all.
    if (!m) {
      EXPECT_FALSE(m.error().Message().empty());
    }
  }
}

TEST(Info, VersionIsRead) {
  auto info = decodeInfo(R"({"version": "1.2.3", "machine_id": "abc"})");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Version, "1.2.3");
  // Only the version is read, so a machine_id of the wrong type is ignored, and a missing version
  // is an empty string and not an error. A version that is not text does fail.
  EXPECT_EQ(decodeInfo(R"({"machine_id": 7})")->Version, "");
  EXPECT_FALSE(decodeInfo(R"({"version": 1})").has_value());
  EXPECT_FALSE(decodeInfo("not json").has_value());
}

// The fetches through the real client, against a real server.
class FetchTest : public ::testing::Test {
 protected:
  // The listener is created before the thread starts, so tests can connect without waiting for a
  // sign that the server is ready. The socket lies in a directory of this test's own, so tests
  // that run side by side do not meet.
  void SetUp() override {
    auto l = localapi::ListenUnix(dir_.str() + "/api.sock", 0600);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::make_unique<localapi::Listener>(std::move(*l));
    opts_.registry = registry_;
    opts_.newRingReader = [this] { return ring_.NewReader(); };
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Context::Background());
    server_ = std::thread([this] { localapi::Serve(ctx_, *listener_, opts_); });
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then no thread exists to join.
    // Cancelling comes first, because join waits until Serve returns; a thread still joinable when
    // destroyed would end the whole process.
    if (server_.joinable()) {
      cancel_();
      server_.join();
    }
  }
  // Builds a new client on each call, all for the socket opened in SetUp.
  localapi::Client client() const {
    return localapi::Client(*localapi::NewDialerConnectString("unix:" + dir_.str() + "/api.sock", ""));
  }

  // Declared first and so destroyed last, after the listener whose socket lies in this directory.
  pivra::testing::TempDir dir_{"tui-fetch"};
  pivralog::Ring ring_;
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::unique_ptr<localapi::Listener> listener_;
  localapi::ServerOptions opts_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread server_;
};

TEST_F(FetchTest, MetricsAndInfo) {
  auto conns = std::make_shared<metrics::StandardCounter>();
  conns->Inc(4);
  // The parts of a metric's name become the nesting of the document: section, sink, source, type
  // key, field. A counter appears there as an object with "count", a gauge as one with "value",
  // which is what the records expect.
  ASSERT_FALSE(registry_->Register("sources/out/net/syslog/active_connections", conns));
  auto workers = std::make_shared<metrics::StandardGauge>();
  workers->Update(2);
  ASSERT_FALSE(registry_->Register("sinks/out/hec/workers", workers));

  const auto before = Clock::now();
  // fetchMetrics only builds the command; the second pair of parentheses runs it and returns the
  // message. The request is made on the calling thread.
  Msg msg = fetchMetrics(client())();
  // The pointer form of any_cast gives null for another message type instead of throwing, so the
  // assertion can name the type that did arrive.
  auto* got = std::any_cast<tuiMsgMetrics>(&msg);
  ASSERT_NE(got, nullptr) << msg.type().name();
  EXPECT_GE(got->time, before);
  const auto& src = got->metrics.Sources.at("out").at("net");
  EXPECT_EQ(std::get<SourceSyslog>(src.Source).ActiveConnections.Count, 4);
  // Only a UDP source registers datagram sizes.
  EXPECT_FALSE(std::get<SourceSyslog>(src.Source).Datagrams);
  EXPECT_EQ(std::get<SinkHTTP>(got->metrics.Sinks.at("out").Sink).Workers.Value, 2);

  Msg info = fetchInfo(client())();
  auto* gotInfo = std::any_cast<tuiMsgInfo>(&info);
  ASSERT_NE(gotInfo, nullptr);
  // The version depends on the build, so only its presence is checked.
  EXPECT_FALSE(gotInfo->info.Version.empty());
}

TEST_F(FetchTest, FetchesRunSideBySide) {
  auto conns = std::make_shared<metrics::StandardCounter>();
  conns->Inc(1);
  ASSERT_FALSE(registry_->Register("sources/out/net/syslog/active_connections", conns));
  // One command object is called by both threads, so it must not change any state of its own
  // without synchronisation.
  const Cmd cmd = fetchMetrics(client());
  Msg results[2];
  // Each thread writes its own array element, and the results are read only after the join, so the
  // test itself needs no lock.
  std::thread other([&] { results[0] = cmd(); });
  results[1] = cmd();
  other.join();
  for (const Msg& m : results) {
    auto* got = std::any_cast<tuiMsgMetrics>(&m);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(countSinksAndSources(got->metrics), std::make_pair(0, 1));
  }
}

TEST_F(FetchTest, FailuresBecomeErrorMessages) {
  // The server answers 500 when a name walks into another metric's value.
  ASSERT_FALSE(registry_->Register("sinks/x", std::make_shared<metrics::StandardCounter>()));
  // The counter "sinks/x" already puts a number under "count", while this name needs an object at
  // the same place. Both cannot be in one document, although registering the two succeeds.
  ASSERT_FALSE(registry_->Register("sinks/x/count/y", std::make_shared<metrics::StandardCounter>()));
  Msg bad = fetchMetrics(client())();
  auto* err = std::any_cast<tuiMsgErrorFetch>(&bad);
  ASSERT_NE(err, nullptr);
  // An answer other than success comes back as a message too; the caller of a command has no
  // exception to catch.
  EXPECT_TRUE(err->err.Message().starts_with("received HTTP status 500")) << err->err.Message();

  // No agent listening.
  const localapi::Client none(*localapi::NewDialerConnectString("unix:" + dir_.str() + "/none.sock", ""));
  // Building a client does not need a server, so the missing socket shows up only when the command
  // runs. Both fetches have to report it in the same way.
  for (const Cmd& cmd : {fetchMetrics(none), fetchInfo(none)}) {
    Msg gone = cmd();
    auto* e = std::any_cast<tuiMsgErrorFetch>(&gone);
    ASSERT_NE(e, nullptr);
    // Only the start is compared, because the rest describes the system's own error.
    EXPECT_TRUE(e->err.Message().starts_with("could not send request: ")) << e->err.Message();
  }
}

TEST_F(FetchTest, UndecodableDocumentIsAnError) {
  // workers.value is an object here, where the dashboard reads an integer.
  ASSERT_FALSE(registry_->Register("sinks/x/hec/workers/value", std::make_shared<metrics::StandardCounter>()));
  // The counter makes workers.value an object with "count". The request itself succeeds, so this
  // failure comes from decoding, yet it arrives as the same message type as a failed connection.
  Msg msg = fetchMetrics(client())();
  auto* err = std::any_cast<tuiMsgErrorFetch>(&msg);
  ASSERT_NE(err, nullptr) << msg.type().name();
  // The error names the full path of the offending field, joined with dots, so it can be found in
  // a large document.
  EXPECT_NE(err->err.Message().find("sinks.x.hec.workers.value"), std::string::npos) << err->err.Message();
}

}  // namespace
}  // namespace pivra::tui
