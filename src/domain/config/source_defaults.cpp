/*
 * Builds the default values of the source keys by passing literal YAML values through the same
 * readers that handle a user's file. There are two groups, each held in a function-local static:
 * plain leaf values, and records whose readers ask for the leaf values themselves. The dependency
 * may run only in that direction, because a reader that asks for a group still under construction
 * would re-enter the initialisation of its static, which C++ leaves undefined.
 */
#include "domain/config/source_defaults.h"

#include <string>
#include <utility>
#include <vector>

#include "domain/config/must_unmarshal.h"
#include "domain/config/scalars.h"
#include "domain/config/source_readers.h"

namespace pivra::config {

namespace {

YAMLValue Int(int64_t v) { return YAMLValue::Int(v); }
YAMLValue Str(std::string s) { return YAMLValue::String(std::move(s)); }
YAMLValue EmptyMap() { return YAMLValue::Map({}); }
YAMLValue TextList(std::vector<std::string> texts) {
  std::vector<YAMLValue> out;
  for (auto& t : texts) out.push_back(Str(std::move(t)));
  return YAMLValue::List(std::move(out));
}

// Runs the reader on the literal at the empty path; any problem stops the
// process.
template <class R>
auto Read(R reader, const YAMLValue& literal) {
  return MustUnmarshal(reader(literal, Path()));
}

// Readers called here must not use SourceLeafDefaultValues, directly or through another reader,
// since this function runs while that static is being initialised. A default that needs such a
// reader belongs in ComputeRecordDefaults.
SourceLeafDefaults ComputeLeafDefaults() {
  const auto integer = IntUnmarshaller<int64_t>;
  SourceLeafDefaults d;
  d.fingerprintBytes = Read(integer, Int(4096));
  d.excludeExtensions = Read(UnmarshalFileExtensions, TextList({"xz", "tgz", "z", "zip", "7z"}));
  d.inactivityTimeout = Read(integer, Int(60));
  d.currentBootOnly = Read(BoolUnmarshaller, YAMLValue::Bool(false));
  d.cmdArgs = Read(UnmarshalCmdArgs, TextList({}));
  d.cmdWorkingDir = Read(StringUnmarshaller, Str(""));
  d.cmdInterval = Read(integer, Int(60));
  d.cmdOutputMode = Read(UnmarshalCmdOutputMode, Str("streaming"));
  d.internalPriority = Read(UnmarshalInternalPriority, Str("primary"));
  d.syslogPort = Read(integer, Int(514));
  d.syslogTLSPort = Read(integer, Int(6514));
  d.syslogStrict = Read(BoolUnmarshaller, YAMLValue::Bool(false));
  d.syslogSupportsOctetCounting = Read(BoolUnmarshaller, YAMLValue::Bool(false));
  d.clientAuthenticationType = Read(StringUnmarshaller, Str("none"));
  d.tlsMinVersion = Read(UnmarshalTLSVersion, Str("1_2"));
  d.tlsMaxVersion = Read(UnmarshalTLSVersion, Str("1_3"));
  d.ciscoISEBufferSize = Read(integer, Int(16777216));
  // The window size is unsigned in the record, so it needs its own reader instead of the shared
  // signed one.
  d.ciscoISEWindowSize = Read(IntUnmarshaller<uint64_t>, Int(1000));
  d.ciscoISEEventLimit = Read(integer, Int(20));
  d.databaseCACert = Read(UnmarshalDatabaseCACerts, TextList({}));
  d.databaseCAFile = Read(UnmarshalDatabaseCAFiles, TextList({}));
  d.databaseLimit = Read(integer, Int(1000));
  d.mysqlPort = Read(integer, Int(3306));
  d.postgresPort = Read(integer, Int(5432));
  d.sqlServerPort = Read(integer, Int(1433));
  d.oracleServerPort = Read(integer, Int(2484));
  d.databaseAdditionalColumns = Read(UnmarshalDatabaseColumns, EmptyMap());
  return d;
}

SourceRecordDefaults ComputeRecordDefaults() {
  SourceRecordDefaults d;
  d.clientAuthentication =
      Read(UnmarshalSourceSyslogTLSClientAuthentication, YAMLValue::Map({MappingItem{Str("type"), Str("none")}}));
  // The empty mapping is filled from the leaf defaults, so the result carries minimum version 1_2
  // and maximum version 1_3.
  d.serverTLS = Read(UnmarshalServerTLS, EmptyMap());
  // Must stay empty: a syslog TLS source in this literal would call SourceRecordDefaultValues
  // while it is still being initialised.
  d.sources = Read(UnmarshalSources, EmptyMap());
  return d;
}

}  // namespace

void InitSourceDefaults() {
  // Both results are dropped; the calls matter only because they force the statics to be computed.
  SourceLeafDefaultValues();
  SourceRecordDefaultValues();
}

const SourceLeafDefaults& SourceLeafDefaultValues() {
  static const SourceLeafDefaults d = ComputeLeafDefaults();
  return d;
}

const SourceRecordDefaults& SourceRecordDefaultValues() {
  static const SourceRecordDefaults d = ComputeRecordDefaults();
  return d;
}

}  // namespace pivra::config
