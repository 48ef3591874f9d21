// The SQL database source records and their query union.
#include <utility>

#include "domain/config/collections.h"
#include "domain/config/env_expand.h"
#include "domain/config/keys.h"
#include "domain/config/record.h"
#include "domain/config/rules.h"
#include "domain/config/scalars.h"
#include "domain/config/source_defaults.h"
#include "domain/config/source_readers.h"

namespace pivra::config {

namespace {

// The keys every database source starts with: the login, then polling.
void ReadDatabaseKeys(UnmarshalMapState& state, SourceDatabaseAuthentication& auth, SourceDatabaseCommon& common) {
  // The first call computes the defaults if start-up has not done so yet. The reference points at
  // a function-local static, so it stays valid for the life of the process.
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  // The login and the client certificate paths go through the expanding reader, so they may hold
  // environment references. `startFrom` has no default, so the record can tell an absent key from
  // 0, while an absent `limit` becomes 1000. `query` is a mapping with a state of its own: its
  // unknown keys are reported by its own reader, not by the state used here.
  state.Unmarshal(UnmarshalKey("username", auth.username, ExpandedStringUnmarshaller),
                  UnmarshalKey("password", auth.password, ExpandedStringUnmarshaller),
                  UnmarshalDefaultKey("caCert", auth.caCert, UnmarshalDatabaseCACerts, d.databaseCACert),
                  UnmarshalDefaultKey("caFile", auth.caFile, UnmarshalDatabaseCAFiles, d.databaseCAFile),
                  UnmarshalOptionalKey("clientCertFile", auth.clientCertFile, ExpandedStringUnmarshaller),
                  UnmarshalOptionalKey("clientKeyFile", auth.clientKeyFile, ExpandedStringUnmarshaller),
                  UnmarshalOptionalKey("startFrom", common.startFrom, IntUnmarshaller<int64_t>),
                  UnmarshalDefaultKey("limit", common.limit, IntUnmarshaller<int64_t>, d.databaseLimit),
                  UnmarshalKey("query", common.query, UnmarshalDatabaseQuery));
}

// MySQL, PostgreSQL and SQL Server differ only in the default port.
template <class S>
Result<S> unmarshalServerSource(UnmarshalMapState& state, CommonSource common, const int64_t& default_port) {
  // S can be any record with `common`, the two shared database parts, `hostname`, `port` and
  // `database`; a record without one of them does not compile here. `default_port` refers into the
  // process-wide defaults, so it outlives this call.
  S r;
  r.common = std::move(common);
  ReadDatabaseKeys(state, r.sourceDatabaseAuthentication, r.sourceDatabaseCommon);
  state.Unmarshal(UnmarshalKey("hostname", r.hostname, ExpandedStringUnmarshaller),
                  UnmarshalDefaultKey("port", r.port, IntUnmarshaller<int64_t>, default_port),
                  UnmarshalKey("database", r.database, ExpandedStringUnmarshaller));
  // Finalize has to follow the last Unmarshal, because it reports the keys nobody has taken; run
  // any earlier, it would refuse `hostname`, `port` and `database` as invalid fields.
  return {std::move(r), state.Finalize()};
}

// The variants' common tail: key and message columns, extra columns.
template <class Q>
void ReadQueryColumns(UnmarshalMapState& state, Q& q) {
  // Column names are read as plain text, without expanding references, and both are required.
  // Without `additionalColumns` the record gets the built-in empty mapping.
  state.Unmarshal(UnmarshalKey("keyColumn", q.keyColumn, StringUnmarshaller),
                  UnmarshalKey("messageColumn", q.messageColumn, StringUnmarshaller),
                  UnmarshalDefaultKey("additionalColumns", q.additionalColumns, UnmarshalDatabaseColumns,
                                      SourceLeafDefaultValues().databaseAdditionalColumns));
}

// Expects a state from which the caller has already taken `type`; otherwise Finalize would report
// that key as an invalid field. The record is converted to the union when it is returned.
Result<DatabaseQuery> unmarshalDatabaseQueryBuilder(UnmarshalMapState& state) {
  DatabaseQueryBuilder q;
  state.Unmarshal(UnmarshalKey("table", q.table, StringUnmarshaller));
  ReadQueryColumns(state, q);
  return {std::move(q), state.Finalize()};
}

// Differs from the builder variant in one key, `selectQuery` in place of `table`. A `table` given
// here is taken by nobody, so Finalize reports it.
Result<DatabaseQuery> unmarshalDatabaseQueryCustom(UnmarshalMapState& state) {
  DatabaseQueryCustom q;
  state.Unmarshal(UnmarshalKey("selectQuery", q.selectQuery, StringUnmarshaller));
  ReadQueryColumns(state, q);
  return {std::move(q), state.Finalize()};
}

// Reads one element of an Oracle source's `servers` list. Each server gets its own mapping state,
// so a stray key is reported at that server's path. A server without a port gets 2484,
// independently of the other servers in the list.
Result<SourceOracleServer> UnmarshalSourceOracleServer(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    SourceOracleServer r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalKey("hostname", r.hostname, ExpandedStringUnmarshaller),
                    UnmarshalDefaultKey("port", r.port, IntUnmarshaller<int64_t>,
                                        SourceLeafDefaultValues().oracleServerPort));
    return Result<SourceOracleServer>{std::move(r), state.Finalize()};
  })(v, path);
}

}  // namespace

// The array reader is built on the first call and then reused; C++ makes the initialisation of
// such a static thread-safe. The built-in default passes through this function too, so it must not
// ask for the leaf defaults while they are still being computed.
Result<std::vector<std::string>> UnmarshalDatabaseCACerts(const YAMLValue& v, const Path& path) {
  static const auto certs = UnmarshalArray(ExpandedStringUnmarshaller);
  return certs(v, path);
}

Result<std::vector<std::string>> UnmarshalDatabaseCAFiles(const YAMLValue& v, const Path& path) {
  static const auto files = UnmarshalArray(ExpandedStringUnmarshaller);
  return files(v, path);
}

// Neither column names nor their values are expanded here, unlike the certificate lists above.
Result<std::map<std::string, std::string>> UnmarshalDatabaseColumns(const YAMLValue& v, const Path& path) {
  static const auto columns = MapUnmarshaller(StringUnmarshaller, StringUnmarshaller);
  return columns(v, path);
}

Result<DatabaseQuery> UnmarshalDatabaseQuery(const YAMLValue& v, const Path& path) {
  // Reads `type` first and then hands the same state to the variant, which takes the remaining
  // keys and finalizes it.
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<DatabaseQuery> {
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller));
    if (type == DatabaseQueryBuilder::kType) return unmarshalDatabaseQueryBuilder(state);
    if (type == DatabaseQueryCustom::kType) return unmarshalDatabaseQueryCustom(state);
    // No variant has finalized the state on this path, so UnsupportedVariant supplies the
    // problems, and they travel with an empty query.
    return {DatabaseQuery(), UnsupportedVariant(state, "type", type)};
  })(v, path);
}

Result<SourceMySQL> unmarshalSourceMySQL(UnmarshalMapState& state, CommonSource common) {
  return unmarshalServerSource<SourceMySQL>(state, std::move(common), SourceLeafDefaultValues().mysqlPort);
}

Result<SourcePostgres> unmarshalSourcePostgres(UnmarshalMapState& state, CommonSource common) {
  return unmarshalServerSource<SourcePostgres>(state, std::move(common), SourceLeafDefaultValues().postgresPort);
}

Result<SourceSQLServer> unmarshalSourceSQLServer(UnmarshalMapState& state, CommonSource common) {
  return unmarshalServerSource<SourceSQLServer>(state, std::move(common), SourceLeafDefaultValues().sqlServerPort);
}

// Shares the login and polling keys with the other databases but has no `hostname` or `port` of
// its own: these belong to the elements of `servers`. Given at the top level, they stay untaken
// and are reported.
Result<SourceOracle> unmarshalSourceOracle(UnmarshalMapState& state, CommonSource common) {
  // The rule refuses `servers: []`, so a record read without problems has at least one server.
  static const auto servers = WithRules(UnmarshalArray(UnmarshalSourceOracleServer), MinimumElements(1));
  SourceOracle r;
  r.common = std::move(common);
  ReadDatabaseKeys(state, r.sourceDatabaseAuthentication, r.sourceDatabaseCommon);
  state.Unmarshal(UnmarshalKey("servers", r.servers, servers),
                  UnmarshalKey("serviceName", r.serviceName, ExpandedStringUnmarshaller),
                  UnmarshalKey("database", r.database, ExpandedStringUnmarshaller));
  return {std::move(r), state.Finalize()};
}

}  // namespace pivra::config
