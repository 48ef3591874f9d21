/*
 * Serialises each metric event into one compact JSON object held in a string. The events share the
 * "kind" key, whose fixed text tells the receiver which record it has. Times and counts are
 * written as integers, percentages as floats. Nested lists go through helpers that write into the
 * caller's writer, so a helper must be entered exactly where a value is expected. Optional fields
 * add a key only when they are set.
 */
#include "telemetry/metric_events.h"

#include "x/json.h"

// Every object's members are written in ascending byte order of their keys,
// fixed here by hand; the order of the Key calls below is that order.

namespace pivra::telemetry {

namespace {

// An empty list still writes an empty array, so the "errors" key keeps a value.
void WriteErrors(x::JSONWriter& w, const std::vector<Errors>& errors) {
  w.BeginArray();
  for (const auto& e : errors) {
    w.BeginObject().Key("error").String(e.Error).Key("sourceIdentifier").String(e.SourceIdentifier).EndObject();
  }
  w.EndArray();
}

void WriteSource(x::JSONWriter& w, const Sources& s) {
  w.BeginObject()
      .Key("collectedBatches").Int(s.CollectedBatches)
      .Key("collectedBytes").Int(s.CollectedBytes)
      .Key("collectedEvents").Int(s.CollectedEvents)
      .Key("errors");
  // Supplies the value for the "errors" key just written; nothing may be written in between.
  WriteErrors(w, s.Errors);
  // The place of this call is part of the key order: "parser" falls between "errors" and
  // "sinkType".
  s.Parser.Do([&](const std::string& v) { w.Key("parser").String(v); });
  w.Key("sinkType").String(s.SinkType).Key("sourceName").String(s.SourceName).Key("sourceType").String(s.SourceType);
  s.Token.Do([&](const std::string& v) { w.Key("token").String(v); });
  w.EndObject();
}

void WriteProblem(x::JSONWriter& w, const Problems& p) {
  w.BeginObject().Key("category").String(p.Category);
  p.Error.Do([&](const std::string& v) { w.Key("error").String(v); });
  w.Key("message").String(p.Message).EndObject();
}

}  // namespace

std::string SourcesEvent::ToJSON() const {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject().Key("kind").String("sources").Key("sources").BeginArray();
  // Inside this method Sources is the event's list, which hides the type of the same name that
  // WriteSource takes.
  for (const auto& s : Sources) WriteSource(w, s);
  w.EndArray().Key("timestamp").Int(Timestamp).EndObject();
  return out;
}

std::string ProblemsReportEvent::ToJSON() const {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject().Key("kind").String("problemsReport").Key("problems").BeginArray();
  for (const auto& p : Problems) WriteProblem(w, p);
  w.EndArray().Key("timestamp").Int(Timestamp).EndObject();
  return out;
}

std::string SystemEvent::ToJSON() const {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject();
  AllowRemoteCMD.Do([&](bool v) { w.Key("allowRemoteCMD").Bool(v); });
  w.Key("bootTime").Int(BootTime).Key("hostname").String(Hostname).Key("kind").String("system");
  // A map that is set but empty writes an empty object, not a missing key. SystemCollector sets it
  // on every record.
  Labels.Do([&](const std::map<std::string, std::string>& labels) {
    // std::map orders its keys as unsigned bytes, the order wanted here.
    w.Key("labels").BeginObject();
    for (const auto& [k, v] : labels) w.Key(k).String(v);
    w.EndObject();
  });
  // "machineId" precedes "mode" because 'a' sorts before 'o'. A new key has to be slotted in by
  // the same comparison, with upper-case letters sorting before lower-case ones.
  MachineId.Do([&](const std::string& v) { w.Key("machineId").String(v); });
  w.Key("mode").String(Mode);
  Os.Do([&](const std::string& v) { w.Key("os").String(v); });
  w.Key("startTime").Int(StartTime).Key("system").String(System).Key("timestamp").Int(Timestamp);
  UserAgent.Do([&](const std::string& v) { w.Key("userAgent").String(v); });
  w.Key("version").String(Version).EndObject();
  return out;
}

std::string CollectorCpuUsageEvent::ToJSON() const {
  std::string out;
  // The temporary writer lives until the end of this statement, so the text is finished before out
  // is returned.
  x::JSONWriter(out).BeginObject()
      .Key("avg").Float(Avg)
      .Key("bucketEnd").Int(BucketEnd)
      .Key("bucketStart").Int(BucketStart)
      .Key("cores").Int(Cores)
      .Key("kind").String("collectorCpuUsage")
      .EndObject();
  return out;
}

std::string CollectorMemoryUsageEvent::ToJSON() const {
  std::string out;
  x::JSONWriter(out).BeginObject()
      .Key("bucketEnd").Int(BucketEnd)
      .Key("bucketStart").Int(BucketStart)
      .Key("kind").String("collectorMemoryUsage")
      .Key("max").Int(Max)
      .EndObject();
  return out;
}

// "max" is a percentage here and written as a float, unlike the byte count under the same key in
// the memory record.
std::string HostDiskUsageEvent::ToJSON() const {
  std::string out;
  x::JSONWriter(out).BeginObject()
      .Key("bucketEnd").Int(BucketEnd)
      .Key("bucketStart").Int(BucketStart)
      .Key("kind").String("hostDiskUsage")
      .Key("max").Float(Max)
      .Key("path").String(Path)
      .EndObject();
  return out;
}

// IngestCollector makes a record for a window without traffic too, so a "sum" of 0 is a normal
// value.
std::string IngestEvent::ToJSON() const {
  std::string out;
  x::JSONWriter(out).BeginObject()
      .Key("bucketEnd").Int(BucketEnd)
      .Key("bucketStart").Int(BucketStart)
      .Key("kind").String("ingest")
      .Key("sum").Int(Sum)
      .EndObject();
  return out;
}

}  // namespace pivra::telemetry
