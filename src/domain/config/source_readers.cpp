/*
 * Turns the `sources` mapping into typed records. For each source it reads `type` and the common
 * keys, looks the type up in a table and passes the same mapping state, together with the common
 * part, to the reader in the matching row. That reader finishes the state, and its record is
 * wrapped into the Source union along with its problems. Adding a source type takes a reader and a
 * row in the table.
 */
#include "domain/config/source_readers.h"

#include <string_view>
#include <utility>

#include "domain/config/collections.h"
#include "domain/config/keys.h"
#include "domain/config/record.h"
#include "domain/config/scalars.h"
#include "domain/config/sink_readers.h"
#include "domain/config/transform_readers.h"

namespace pivra::config {

namespace {

// The source types this system reads. "unifiedlog", "wineventlog" and
// "lipsum" have no entry: their variants never run on Linux, so they are
// refused exactly like a type nobody knows.
struct Variant {
  std::string_view type;
  bool runs_here;
  // A plain function pointer, so every row needs this one signature; As adapts the readers, which
  // return different record types, to it.
  Result<Source> (*read)(UnmarshalMapState&, CommonSource);
};

// Read is a template argument rather than a parameter, so each instantiation is an ordinary
// function that fits the table. Problems are carried over unchanged, beside a record that may be
// only partly filled.
template <class S, Result<S> (*Read)(UnmarshalMapState&, CommonSource)>
Result<Source> As(UnmarshalMapState& state, CommonSource common) {
  Result<S> r = Read(state, std::move(common));
  return {Source(std::move(r.value)), std::move(r.problems)};
}

// The table is built once and never changes, so the returned pointer stays valid for the life of
// the process. Null means that no row can be used.
const Variant* FindVariant(std::string_view type) {
  static const Variant variants[] = {
      {SourceFile::kType, VariantRunsHere({}), As<SourceFile, unmarshalSourceFile>},
      {SourceJournald::kType, VariantRunsHere({"linux"}), As<SourceJournald, unmarshalSourceJournald>},
      {SourceCmd::kType, VariantRunsHere({}), As<SourceCmd, unmarshalSourceCmd>},
      {SourceInternal::kType, VariantRunsHere({}), As<SourceInternal, unmarshalSourceInternal>},
      {SourceSyslog::kType, VariantRunsHere({}), As<SourceSyslog, unmarshalSourceSyslog>},
      {SourceSyslogTLS::kType, VariantRunsHere({}), As<SourceSyslogTLS, unmarshalSourceSyslogTLS>},
      {SourceMySQL::kType, VariantRunsHere({}), As<SourceMySQL, unmarshalSourceMySQL>},
      {SourcePostgres::kType, VariantRunsHere({}), As<SourcePostgres, unmarshalSourcePostgres>},
      {SourceSQLServer::kType, VariantRunsHere({}), As<SourceSQLServer, unmarshalSourceSQLServer>},
      {SourceOracle::kType, VariantRunsHere({}), As<SourceOracle, unmarshalSourceOracle>},
  };
  for (const Variant& v : variants) {
    // A known type that does not run here is skipped like an unknown one, so the caller needs a
    // single error path.
    if (v.type == type && v.runs_here) return &v;
  }
  return nullptr;
}

}  // namespace

Result<std::string> UnmarshalSourceName(const YAMLValue& v, const Path& path) { return NameUnmarshaller(v, path); }
Result<std::string> UnmarshalParserName(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }

Result<Source> UnmarshalSource(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<Source> {
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    CommonSource common;
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller),
                    UnmarshalKey("sink", common.sink, UnmarshalSinkName),
                    UnmarshalOptionalKey("parser", common.parser, UnmarshalParserName),
                    UnmarshalOptionalKey("transforms", common.transforms, UnmarshalTransforms));
    // Nothing stops at a problem in the common keys: with a bad `sink` the variant's keys are
    // still read, so one pass can report both. `common` is given away here and must not be used
    // afterwards.
    if (const Variant* variant = FindVariant(type)) return variant->read(state, std::move(common));
    return {Source(), UnsupportedVariant(state, "type", type)};
  })(v, path);
}

Result<std::map<std::string, Source>> UnmarshalSources(const YAMLValue& v, const Path& path) {
  static const auto sources = MapUnmarshaller(UnmarshalSourceName, UnmarshalSource);
  return sources(v, path);
}

}  // namespace pivra::config
