// Readers of the `sources` key: source names, the source union with its
// common keys (`type`, `sink`, `parser`, `transforms`) and the records of
// every source type that runs on this system.
//
// The union reads `type` and the common keys on one mapping state and hands
// that state to the chosen variant reader (unmarshalSource*), which reads
// its own keys in table order, reports the keys nobody took as "invalid
// field" and runs its record rules. A type no variant answers on this system
// ("File", "unifiedlog", the empty text of a missing `type`) reports every
// other key as "invalid field" and then "unsupported type %q" at `type`; the
// name stays in the result with a zero Source, next to that error.
//
// Keys with a default take the values source_defaults.h computes once;
// `transforms` is read by UnmarshalTransforms (transform_readers.h).
//
// Thread-safety: pure functions over read-only defaults; any number may run
// at once after InitSourceDefaults (source_defaults.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/map_state.h"
#include "domain/config/reader.h"
#include "domain/config/records.h"

namespace pivra::config {

// `sources`: mapping of source name to source.
Result<std::map<std::string, Source>> UnmarshalSources(const YAMLValue& v, const Path& path);
Result<Source> UnmarshalSource(const YAMLValue& v, const Path& path);
// Source names follow the name rule (scalars.h), as sink names do
// (UnmarshalSinkName, sink_readers.h, reads `sink`).
Result<std::string> UnmarshalSourceName(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalParserName(const YAMLValue& v, const Path& path);

// Variant readers: the keys of one source type from the union's state, with
// the common part already read. Each finalizes the state.
Result<SourceFile> unmarshalSourceFile(UnmarshalMapState& state, CommonSource common);
Result<SourceJournald> unmarshalSourceJournald(UnmarshalMapState& state, CommonSource common);
Result<SourceCmd> unmarshalSourceCmd(UnmarshalMapState& state, CommonSource common);
Result<SourceInternal> unmarshalSourceInternal(UnmarshalMapState& state, CommonSource common);
Result<SourceSyslog> unmarshalSourceSyslog(UnmarshalMapState& state, CommonSource common);
Result<SourceSyslogTLS> unmarshalSourceSyslogTLS(UnmarshalMapState& state, CommonSource common);
Result<SourceMySQL> unmarshalSourceMySQL(UnmarshalMapState& state, CommonSource common);
Result<SourcePostgres> unmarshalSourcePostgres(UnmarshalMapState& state, CommonSource common);
Result<SourceSQLServer> unmarshalSourceSQLServer(UnmarshalMapState& state, CommonSource common);
Result<SourceOracle> unmarshalSourceOracle(UnmarshalMapState& state, CommonSource common);

// Key readers whose results are also built-in defaults.
Result<std::vector<std::string>> UnmarshalFileExtensions(const YAMLValue& v, const Path& path);
Result<std::vector<std::string>> UnmarshalCmdArgs(const YAMLValue& v, const Path& path);
Result<CmdOutputMode> UnmarshalCmdOutputMode(const YAMLValue& v, const Path& path);
Result<InternalPriority> UnmarshalInternalPriority(const YAMLValue& v, const Path& path);
Result<TLSVersion> UnmarshalTLSVersion(const YAMLValue& v, const Path& path);
Result<ServerTLS> UnmarshalServerTLS(const YAMLValue& v, const Path& path);
Result<SourceSyslogTLSClientAuthentication> UnmarshalSourceSyslogTLSClientAuthentication(const YAMLValue& v,
                                                                                        const Path& path);
Result<SourceSyslogUDPJoining> UnmarshalSourceSyslogUDPJoining(const YAMLValue& v, const Path& path);
Result<std::vector<std::string>> UnmarshalDatabaseCACerts(const YAMLValue& v, const Path& path);
Result<std::vector<std::string>> UnmarshalDatabaseCAFiles(const YAMLValue& v, const Path& path);
Result<std::map<std::string, std::string>> UnmarshalDatabaseColumns(const YAMLValue& v, const Path& path);
Result<DatabaseQuery> UnmarshalDatabaseQuery(const YAMLValue& v, const Path& path);

// The fingerprint rule of syslog TLS client authentication: "sha-1" and 20,
// or "sha-256" and 32, groups of ":" and two hexadecimal digits.
bool IsCertificateFingerprint(std::string_view s);

}  // namespace pivra::config
