// The JSON of the seven metric records: full expected texts per kind, the
// members that depend on Optional fields, number forms and escaping; then
// every text read back by a JSON parser, with its keys checked in ascending
// byte order at every level.
#include "telemetry/metric_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace pivra::telemetry;
using pivra::optional::Some;

// The event is held through its interface, so both tests call ToJSON and Kind virtually, as a
// handler would. The expected text is compared byte for byte, which makes member order and number
// form part of the check.
struct Case {
  std::string name;
  std::shared_ptr<pivra::interfaces::MetricEvent> event;
  std::string want;
};

// Takes the record by value and moves it into shared ownership. A caller that passes a named
// record hands over a copy and can go on changing its own for the next case.
template <class T>
std::shared_ptr<pivra::interfaces::MetricEvent> Make(T v) {
  return std::make_shared<T>(std::move(v));
}

// The records have virtual members, so they are no aggregates.
CollectorCpuUsageEvent Cpu(int64_t start, int64_t end, double avg, int64_t cores) {
  CollectorCpuUsageEvent e;
  e.BucketStart = start, e.BucketEnd = end, e.Avg = avg, e.Cores = cores;
  return e;
}
CollectorMemoryUsageEvent Memory(int64_t start, int64_t end, int64_t max) {
  CollectorMemoryUsageEvent e;
  e.BucketStart = start, e.BucketEnd = end, e.Max = max;
  return e;
}
HostDiskUsageEvent Disk(int64_t start, int64_t end, std::string path, double max) {
  HostDiskUsageEvent e;
  e.BucketStart = start, e.BucketEnd = end, e.Path = std::move(path), e.Max = max;
  return e;
}
IngestEvent Ingest(int64_t start, int64_t end, int64_t sum) {
  IngestEvent e;
  e.BucketStart = start, e.BucketEnd = end, e.Sum = sum;
  return e;
}
// Leaves the list untouched, so the case shows that an empty list is written as [] and not left
// out or written as null. NoProblems does the same for the problems record.
SourcesEvent NoSources(int64_t ts) {
  SourcesEvent e;
  e.Timestamp = ts;
  return e;
}
ProblemsReportEvent NoProblems(int64_t ts) {
  ProblemsReportEvent e;
  e.Timestamp = ts;
  return e;
}

// Sets every member that appears in the JSON of a source, as the counterpart to the bare one it is
// listed with. The second error has an empty text, which must still be written as an empty string.
Sources FullSource() {
  Sources s;
  s.SourceName = "app";
  s.SourceType = "file";
  s.Token = Some(std::string("tok"));
  s.SinkType = "quorvane";
  s.CollectedBytes = 1024;
  s.CollectedEvents = 10;
  s.CollectedBatches = 2;
  s.Parser = Some(std::string("json"));
  s.Errors = {{"/var/log/a.log", "open failed"}, {"/var/log/b.log", ""}};
  return s;
}

// Builds all cases afresh on each call, so the two tests that loop over them share no event
// objects.
std::vector<Case> Cases() {
  std::vector<Case> cases;

  cases.push_back({"sources: none", Make(NoSources(1700000000000)),
                   R"({"kind":"sources","sources":[],"timestamp":1700000000000})"});
  {
    // Token and parser stay undefined and must vanish from the output, while the empty error list
    // and the zero counters are still written.
    Sources bare;
    bare.SourceName = "s";
    bare.SourceType = "syslog";
    bare.SinkType = "hec";
    SourcesEvent e;
    e.Timestamp = 5;
    e.Sources = {FullSource(), bare};
    cases.push_back({"sources: with and without token, parser and errors", Make(e),
                     R"({"kind":"sources","sources":[)"
                     R"({"collectedBatches":2,"collectedBytes":1024,"collectedEvents":10,"errors":[)"
                     R"({"error":"open failed","sourceIdentifier":"/var/log/a.log"},)"
                     R"({"error":"","sourceIdentifier":"/var/log/b.log"}],)"
                     R"("parser":"json","sinkType":"quorvane","sourceName":"app","sourceType":"file","token":"tok"},)"
                     R"({"collectedBatches":0,"collectedBytes":0,"collectedEvents":0,"errors":[],)"
                     R"("sinkType":"hec","sourceName":"s","sourceType":"syslog"}],"timestamp":5})"});
  }
  {
    Sources s;
    // Defined but empty is not the same as undefined: both keys appear with an empty string. The
    // names and the sink type left empty are plain strings and are written regardless.
    s.Token = Some(std::string());
    s.Parser = Some(std::string());
    SourcesEvent e;
    e.Sources = {s};
    cases.push_back({"sources: token and parser defined but empty", Make(e),
                     R"({"kind":"sources","sources":[{"collectedBatches":0,"collectedBytes":0,"collectedEvents":0,)"
                     R"("errors":[],"parser":"","sinkType":"","sourceName":"","sourceType":"","token":""}],)"
                     R"("timestamp":0})"});
  }

  cases.push_back({"problems: none", Make(NoProblems(7)),
                   R"({"kind":"problemsReport","problems":[],"timestamp":7})"});
  {
    ProblemsReportEvent e;
    e.Timestamp = 8;
    // The three problems cover the states of the optional error: set, absent and defined as empty.
    // Only the absent one loses its key. The problems keep the order in which they were added,
    // while the keys inside each are sorted.
    e.Problems = {{"Source failed", Some(std::string("no such file")), "logsources"},
                  {"Pipeline stopped", {}, "pipeline"},
                  {"Poll failed", Some(std::string()), "fleetmanagement"}};
    cases.push_back({"problems: error absent, set, defined empty", Make(e),
                     R"({"kind":"problemsReport","problems":[)"
                     R"({"category":"logsources","error":"no such file","message":"Source failed"},)"
                     R"({"category":"pipeline","message":"Pipeline stopped"},)"
                     R"({"category":"fleetmanagement","error":"","message":"Poll failed"}],"timestamp":8})"});
  }

  {
    // None of the optional members is set, so the text holds just the plain ones. Labels are
    // optional too, and undefined labels leave no empty object behind.
    SystemEvent e;
    e.Timestamp = 100;
    e.Version = "debug";
    e.Hostname = "host-1";
    e.System = "Debian GNU/Linux 12 (bookworm) (amd64)";
    e.StartTime = 90;
    e.BootTime = 10;
    e.Mode = "full";
    cases.push_back({"system: no optional member", Make(e),
                     R"({"bootTime":10,"hostname":"host-1","kind":"system","mode":"full","startTime":90,)"
                     R"j("system":"Debian GNU/Linux 12 (bookworm) (amd64)","timestamp":100,"version":"debug"})j"});
    // Goes on filling the record used above. The earlier case holds its own copy and keeps its
    // text without these members.
    e.MachineId = Some(std::string("0e1f0c2a-7b3d-4c4e-9f10-2a3b4c5d6e7f"));
    // Added out of order on purpose of the check: upper case sorts before lower case by byte
    // value, so the expected order is Env, app, zone.
    e.Labels = Some(std::map<std::string, std::string>{{"zone", "b"}, {"Env", "prod"}, {"app", "x"}});
    e.Os = Some(std::string("linux"));
    e.AllowRemoteCMD = Some(true);
    e.UserAgent = Some(std::string("agent/debug"));
    cases.push_back({"system: every optional member", Make(e),
                     R"({"allowRemoteCMD":true,"bootTime":10,"hostname":"host-1","kind":"system",)"
                     R"("labels":{"Env":"prod","app":"x","zone":"b"},)"
                     R"("machineId":"0e1f0c2a-7b3d-4c4e-9f10-2a3b4c5d6e7f","mode":"full","os":"linux",)"
                     R"j("startTime":90,"system":"Debian GNU/Linux 12 (bookworm) (amd64)","timestamp":100,)j"
                     R"("userAgent":"agent/debug","version":"debug"})"});
  }
  {
    // Empty labels, a false flag and an empty machine identifier are all defined, so each is
    // written. The operating system and the user agent stay undefined and are left out.
    SystemEvent e;
    e.Mode = "localConfig";
    e.Labels = Some(std::map<std::string, std::string>{});
    e.AllowRemoteCMD = Some(false);
    e.MachineId = Some(std::string());
    cases.push_back({"system: empty labels, false flag, empty machine id", Make(e),
                     R"({"allowRemoteCMD":false,"bootTime":0,"hostname":"","kind":"system","labels":{},)"
                     R"("machineId":"","mode":"localConfig","startTime":0,"system":"","timestamp":0,)"
                     R"("version":""})"});
  }

  // A whole average is written without a decimal point, 25 and not 25.0, although the field is a
  // double.
  cases.push_back({"cpu: whole average", Make(Cpu(1000, 61000, 25, 4)),
                   R"({"avg":25,"bucketEnd":61000,"bucketStart":1000,"cores":4,"kind":"collectorCpuUsage"})"});
  cases.push_back({"cpu: fractional average", Make(Cpu(1, 2, 12.5, 1)),
                   R"({"avg":12.5,"bucketEnd":2,"bucketStart":1,"cores":1,"kind":"collectorCpuUsage"})"});
  cases.push_back({"cpu: zero", Make(Cpu(0, 0, 0, 0)),
                   R"({"avg":0,"bucketEnd":0,"bucketStart":0,"cores":0,"kind":"collectorCpuUsage"})"});
  // The share counts all processors together, so values above 100 are normal. The number must come
  // out as 187.33, without the extra digits that a longer rendering of the double would show.
  cases.push_back({"cpu: two decimals over 100", Make(Cpu(0, 0, 187.33, 8)),
                   R"({"avg":187.33,"bucketEnd":0,"bucketStart":0,"cores":8,"kind":"collectorCpuUsage"})"});

  cases.push_back({"memory", Make(Memory(1000, 61000, 52428800)),
                   R"({"bucketEnd":61000,"bucketStart":1000,"kind":"collectorMemoryUsage","max":52428800})"});

  cases.push_back({"disk", Make(Disk(1000, 61000, "/var/lib/pivra", 43.21)),
                   R"({"bucketEnd":61000,"bucketStart":1000,"kind":"hostDiskUsage","max":43.21,)"
                   R"("path":"/var/lib/pivra"})"});
  // Zero times and an empty path are plain members and are written as they are; nothing is dropped
  // for being empty.
  cases.push_back({"disk: whole share", Make(Disk(0, 0, "", 100)),
                   R"({"bucketEnd":0,"bucketStart":0,"kind":"hostDiskUsage","max":100,"path":""})"});

  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. It would end in 2
  // if the value passed through floating point on its way to the text. The negative start checks
  // that times are written as signed.
  cases.push_back({"ingest", Make(Ingest(-5, 9007199254740993, 0)),
                   R"({"bucketEnd":9007199254740993,"bucketStart":-5,"kind":"ingest","sum":0})"});

  {
    // Covers what needs escaping in strings: the HTML characters, quotes and backslashes, the line
    // separators U+2028 and U+2029, and a control character. The lone byte 0xff is not valid UTF-8
    // and becomes the replacement character, so the output stays valid JSON. The label shows that
    // keys are escaped like values.
    SystemEvent e;
    e.Hostname = "a<b>&c";
    e.Version = "\"q\"\\";
    e.System = "l\u2028p\u2029\x01";
    e.Mode = "bad\xff";
    e.Labels = Some(std::map<std::string, std::string>{{"k<", "v&"}});
    cases.push_back({"escaping", Make(e),
                     R"({"bootTime":0,"hostname":"a\u003cb\u003e\u0026c","kind":"system",)"
                     R"("labels":{"k\u003c":"v\u0026"},"mode":"bad\ufffd","startTime":0,)"
                     R"("system":"l\u2028p\u2029\u0001","timestamp":0,"version":"\"q\"\\"})"});
  }
  return cases;
}

TEST(MetricEvents, JSONOfEveryKind) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string got = c.event->ToJSON();
    EXPECT_EQ(got, c.want);
    // Writing the text must not use up or change the event, since one event may be written more
    // than once.
    EXPECT_EQ(c.event->ToJSON(), got) << "a second call writes other bytes";
  }
}

// Keys in ascending byte order in every object, at every depth.
void ExpectSortedKeys(const nlohmann::ordered_json& j, const std::string& path) {
  if (j.is_object()) {
    std::string prev;
    // A flag marks the first key because an empty prev would not do: an empty string is a legal
    // key and would fail the strict comparison with itself.
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first) {
        // std::string compares chars as unsigned bytes, which is the order wanted here,
        // independent of any locale.
        EXPECT_LT(prev, k) << "at " << path;
      }
      prev = k;
      first = false;
      // Descends with the key added to the path, so a failure deep inside names its place, such as
      // $.sources[0].errors[1].
      ExpectSortedKeys(v, path + "." + k);
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); i++) ExpectSortedKeys(j[i], path + "[" + std::to_string(i) + "]");
  }
}

TEST(MetricEvents, TextsParseWithSortedKeysAndTheirKind) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The ordered variant keeps keys as they stand in the text; the default json type sorts them
    // itself and would make the order check pass on any input. With exceptions turned off, bad
    // text gives a discarded value, which the next line catches.
    const auto j = nlohmann::ordered_json::parse(c.event->ToJSON(), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    ASSERT_TRUE(j.is_object());
    // The kind inside the text and the one the object reports are produced separately, so they are
    // checked against each other.
    EXPECT_EQ(j.at("kind"), c.event->Kind());
    ExpectSortedKeys(j, "$");
  }
}

}  // namespace
