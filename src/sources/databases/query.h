// The polling query: what a dialect tells the source about the result
// columns, the placeholders "{{CHECKPOINT}}" and "{{LIMIT}}" and how they
// become the dialect's parameter markers, the quoting of configured names,
// and the one adapter every dialect is an instance of.
//
// Placeholders are replaced wherever they stand in a user's query, inside
// string literals too. Configured names (table, key, message and additional
// columns) go into the built query quoted by the dialect's quote characters,
// the closing one doubled inside; a name holding a control character is
// refused. Names are never scanned for placeholders.
//
// Thread-safety: adapters are immutable; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/records.h"
#include "sources/databases/db.h"
#include "x/error.h"

namespace pivra::databases {

// What the source maps from the result columns.
struct Columns {
  std::string CheckpointColumn;
  std::string RawStringColumn;
  std::map<std::string, std::string> Additional;  // result column -> event field
};

struct Query {
  std::string text;
  std::vector<QueryArg> args;  // one per placeholder occurrence, in order
};

class DatabaseAdapter {
 public:
  virtual ~DatabaseAdapter() = default;
  virtual Columns ColumnNames() const = 0;
  virtual std::expected<Query, Error> SelectQuery(int64_t checkpoint, int64_t limit) const = 0;
  // The query for the rows of one key alone, every one of them in the same
  // order each time it runs (no limit, no sort); nullopt when the configured
  // query gives no way to ask for one key (a user's query).
  virtual std::expected<std::optional<Query>, Error> KeyQuery(int64_t key) const = 0;
  // A query whose result holds the key column alone and no row, to learn
  // the column's type before anything is read; nullopt for a user's query
  // (its first result tells).
  virtual std::expected<std::optional<Query>, Error> KeyColumnQuery() const = 0;
};

// Given a placeholder's name, the text that replaces it, or nullopt when the
// name is not accepted. Stateful: one per query.
using PlaceholderFunc = std::function<std::optional<std::string>(std::string_view name)>;

// A piece of query text: `raw` pieces are taken as they are, the others are
// searched for placeholders.
struct QueryPiece {
  std::string_view text;
  bool raw = false;
};

struct Parameterized {
  std::string text;
  std::vector<std::string> names;  // in order of occurrence
};

// Replaces every "{{ NAME }}" (white space optional inside the braces) by
// what `placeholder` gives for NAME; "unsupported placeholder %q" for a name
// it refuses (only "CHECKPOINT" and "LIMIT" are ever accepted).
std::expected<Parameterized, Error> ParameterizeQuery(std::string_view query, const PlaceholderFunc& placeholder);
std::expected<Parameterized, Error> ParameterizePieces(const std::vector<QueryPiece>& pieces,
                                                       const PlaceholderFunc& placeholder);

// One argument per name ("CHECKPOINT" gets the checkpoint, "LIMIT" the
// limit); "missing '{{CHECKPOINT}}' placeholder in query" without a
// checkpoint.
std::expected<std::vector<QueryArg>, Error> mapPlaceholders(const std::vector<std::string>& names,
                                                            int64_t checkpoint, int64_t limit);

// `name` between `open` and `close`, each `close` inside doubled; refused
// when it holds a control character.
std::expected<std::string, Error> QuoteName(std::string_view name, char open, char close);

// Everything a dialect contributes to the query text.
struct Dialect {
  char openQuote;
  char closeQuote;
  std::string_view limitClause;  // appended when the limit is positive
  // A fresh placeholder state for one query.
  std::function<PlaceholderFunc(int64_t checkpoint, int64_t limit)> placeholders;
};

// The placeholder states of the dialects: "$1, $2, ..." and ":1, :2, ...",
// numbered per query; "?" for each.
PlaceholderFunc NumberedPlaceholders(std::string prefix);
PlaceholderFunc QuestionMarkPlaceholders();
// Accepts exactly the names "CHECKPOINT" and "LIMIT".
bool IsKnownPlaceholder(std::string_view name);

// The adapter of one configured query in one dialect: a "builder" query is
// written as "SELECT <key>, <message>, <additional...> FROM <table> WHERE
// <key> > {{CHECKPOINT}} ORDER BY <key> ASC", a "custom" one is the user's
// text; either gets the limit clause when the limit is positive. A builder's
// query for one key is the same with "WHERE <key> = {{CHECKPOINT}}" alone,
// and its query for the key column's type "SELECT <key> FROM <table> WHERE
// 0 > 1" (compared with nothing, so any type comes back).
std::unique_ptr<DatabaseAdapter> NewAdapter(Dialect dialect, config::DatabaseQuery query);

}  // namespace pivra::databases
