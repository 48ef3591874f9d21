/*
 * Turns a configured query into text with the dialect's parameter markers and a matching list of
 * arguments. The adapter assembles a query as pieces, quoted names being marked raw, and finish
 * passes them to ParameterizePieces, which replaces placeholders and records their names in order.
 * mapPlaceholders then turns those names into values. Markers and arguments correspond by position
 * only, so both must follow the order of occurrence in the text.
 */
#include "sources/databases/query.h"

#include <fmt/format.h>

#include <utility>

#include "x/gofmt.h"

namespace pivra::databases {

namespace {

// Plain comparisons do not depend on the locale and are defined for negative char values, unlike
// the <cctype> functions.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The placeholder starting at `at` ("{{" there): its end and name, or
// nothing when the text there is not a placeholder.
std::optional<std::pair<size_t, std::string_view>> matchPlaceholder(std::string_view s, size_t at) {
  // For "{{ LIMIT }}" at 0, the name spans 3 to 8, the braces are found at 9 and the end returned
  // is 11.
  size_t i = at + 2;
  while (i < s.size() && isSpace(s[i])) i++;
  const size_t nameStart = i;
  while (i < s.size() && isWord(s[i])) i++;
  if (i == nameStart) return std::nullopt;
  const std::string_view name = s.substr(nameStart, i - nameStart);
  while (i < s.size() && isSpace(s[i])) i++;
  // At the end of the text substr yields an empty view, so an unclosed placeholder is left as
  // ordinary text.
  if (s.substr(i, 2) != "}}") return std::nullopt;
  return std::pair{i + 2, name};
}

class queryAdapter final : public DatabaseAdapter {
 public:
  queryAdapter(Dialect dialect, config::DatabaseQuery query) : dialect_(std::move(dialect)), query_(std::move(query)) {}

  Columns ColumnNames() const override {
    if (const auto* b = query_.If<config::DatabaseQueryBuilder>()) {
      return {b->keyColumn, b->messageColumn, b->additionalColumns};
    }
    if (const auto* c = query_.If<config::DatabaseQueryCustom>()) {
      return {c->keyColumn, c->messageColumn, c->additionalColumns};
    }
    return {};
  }

  std::expected<Query, Error> SelectQuery(int64_t checkpoint, int64_t limit) const override {
    if (const auto* c = query_.If<config::DatabaseQueryCustom>()) {
      return finish({{c->selectQuery, false}}, checkpoint, limit);
    }
    if (const auto* b = query_.If<config::DatabaseQueryBuilder>()) {
      auto n = builderNames(*b);
      if (!n) return std::unexpected(n.error());
      // The pieces view the strings in n, which must stay alive until finish has built the text.
      // With key id, message msg, table logs, checkpoint 42 and limit 100, PostgreSQL gets SELECT
      // "id", "msg" FROM "logs" WHERE "id" > $1 ORDER BY "id" ASC LIMIT $2 and the arguments 42
      // and 100.
      auto pieces = selectWhereKey(*n, " > {{CHECKPOINT}}");
      pieces.insert(pieces.end(), {{" ORDER BY ", false}, {n->key, true}, {" ASC", false}});
      return finish(std::move(pieces), checkpoint, limit);
    }
    return std::unexpected(Errorf("unsupported query type {}", x::Quote(query_.DatabaseQueryType().String())));
  }

  std::expected<std::optional<Query>, Error> KeyQuery(int64_t key) const override {
    const auto* b = query_.If<config::DatabaseQueryBuilder>();
    if (b == nullptr) return std::nullopt;
    auto n = builderNames(*b);
    if (!n) return std::unexpected(n.error());
    // The key travels as the checkpoint value, and a limit of 0 leaves out the limit clause.
    auto q = finish(selectWhereKey(*n, " = {{CHECKPOINT}}"), key, 0);
    if (!q) return std::unexpected(q.error());
    return std::move(*q);
  }

  std::expected<std::optional<Query>, Error> KeyColumnQuery() const override {
    const auto* b = query_.If<config::DatabaseQueryBuilder>();
    if (b == nullptr) return std::nullopt;
    auto n = builderNames(*b);
    if (!n) return std::unexpected(n.error());
    // Built without finish, which would refuse a text that has no {{CHECKPOINT}}.
    return Query{"SELECT " + n->key + " FROM " + n->table + " WHERE 0 > 1", {}};
  }

 private:
  std::expected<std::string, Error> quote(std::string_view name) const {
    return QuoteName(name, dialect_.openQuote, dialect_.closeQuote);
  }

  // A builder's names, quoted: the column list, the table and the key.
  struct quotedNames {
    std::string columns, table, key;
  };
  std::expected<quotedNames, Error> builderNames(const config::DatabaseQueryBuilder& b) const {
    // Fixes the column order of the result: key, message, then the additional ones. A column
    // configured twice is selected twice.
    std::vector<std::string_view> names{b.keyColumn, b.messageColumn};
    for (const auto& [column, field] : b.additionalColumns) names.push_back(column);  // sorted by byte
    quotedNames out;
    for (auto name : names) {
      auto q = quote(name);
      if (!q) return std::unexpected(q.error());
      if (!out.columns.empty()) out.columns += ", ";
      out.columns += *q;
    }
    auto table = quote(b.table);
    if (!table) return std::unexpected(table.error());
    out.table = std::move(*table);
    // Dereferenced unchecked: the same name passed the loop above, or the method would have
    // returned.
    out.key = *quote(b.keyColumn);  // quoted above already
    return out;
  }

  // "SELECT <columns> FROM <table> WHERE <key>" and the comparison; the
  // pieces point into `n`.
  static std::vector<QueryPiece> selectWhereKey(const quotedNames& n, std::string_view comparison) {
    return {{"SELECT ", false}, {n.columns, true}, {" FROM ", false}, {n.table, true},
            {" WHERE ", false}, {n.key, true},     {comparison, false}};
  }

  // The limit clause when the limit is positive, then the placeholders
  // replaced and their arguments bound.
  std::expected<Query, Error> finish(std::vector<QueryPiece> pieces, int64_t checkpoint, int64_t limit) const {
    // Appended last, so the limit clause also follows ORDER BY and its marker comes after the
    // checkpoint's.
    if (limit > 0) pieces.push_back({dialect_.limitClause, false});
    auto p = ParameterizePieces(pieces, dialect_.placeholders(checkpoint, limit));
    if (!p) return std::unexpected(p.error());
    auto args = mapPlaceholders(p->names, checkpoint, limit);
    if (!args) return std::unexpected(args.error());
    return Query{std::move(p->text), std::move(*args)};
  }

  Dialect dialect_;
  config::DatabaseQuery query_;
};

}  // namespace

// Each piece is searched on its own, so a placeholder split across two pieces is not recognised.
std::expected<Parameterized, Error> ParameterizePieces(const std::vector<QueryPiece>& pieces,
                                                       const PlaceholderFunc& placeholder) {
  Parameterized out;
  for (const auto& piece : pieces) {
    const std::string_view s = piece.text;
    if (piece.raw) {
      out.text += s;
      continue;
    }
    size_t copied = 0;
    for (size_t at = s.find("{{"); at != std::string_view::npos; at = s.find("{{", at)) {
      auto m = matchPlaceholder(s, at);
      if (!m) {
        // Moves on by one character, not two, since braces can overlap: in "{{{LIMIT}}" the match
        // fails at 0 and succeeds at 1, leaving one "{" before the marker.
        at++;
        continue;
      }
      auto [end, name] = *m;
      auto replacement = placeholder(name);
      if (!replacement) return std::unexpected(Errorf("unsupported placeholder {}", x::Quote(name)));
      out.text.append(s.substr(copied, at - copied));
      out.text += *replacement;
      out.names.emplace_back(name);
      // Resumes after the placeholder in the source text, so the replacement itself is not
      // searched.
      copied = at = end;
    }
    out.text.append(s.substr(copied));
  }
  return out;
}

std::expected<Parameterized, Error> ParameterizeQuery(std::string_view query, const PlaceholderFunc& placeholder) {
  return ParameterizePieces({{query, false}}, placeholder);
}

std::expected<std::vector<QueryArg>, Error> mapPlaceholders(const std::vector<std::string>& names,
                                                            int64_t checkpoint, int64_t limit) {
  bool hasCheckpoint = false;
  std::vector<QueryArg> args;
  args.reserve(names.size());
  for (const auto& name : names) {
    if (name == "CHECKPOINT") {
      hasCheckpoint = true;
      args.push_back({name, checkpoint});
    } else {
      // Any name other than CHECKPOINT gets the limit; this relies on the placeholder functions
      // having refused unknown names. CHECKPOINT, CHECKPOINT, LIMIT with 42 and 100 gives 42, 42,
      // 100.
      args.push_back({name, limit});
    }
  }
  if (!hasCheckpoint) return std::unexpected(Error::New("missing '{{CHECKPOINT}}' placeholder in query"));
  return args;
}

std::expected<std::string, Error> QuoteName(std::string_view name, char open, char close) {
  std::string out(1, open);
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters,
    // refusing UTF-8 names.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return std::unexpected(Errorf("invalid name {}: control characters are not allowed", x::Quote(name)));
    }
    out += c;
    // With double quotes a"b becomes "a""b"; with brackets a]b becomes [a]]b], while an opening
    // bracket stays single.
    if (c == close) out += c;
  }
  out += close;
  return out;
}

bool IsKnownPlaceholder(std::string_view name) { return name == "CHECKPOINT" || name == "LIMIT"; }

PlaceholderFunc NumberedPlaceholders(std::string prefix) {
  // The counter lives in the closure, so one function must serve exactly one query. A repeated
  // name gets a new number, and a refused one uses none up.
  return [prefix = std::move(prefix), n = 0](std::string_view name) mutable -> std::optional<std::string> {
    if (!IsKnownPlaceholder(name)) return std::nullopt;
    return fmt::format("{}{}", prefix, ++n);
  };
}

PlaceholderFunc QuestionMarkPlaceholders() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (!IsKnownPlaceholder(name)) return std::nullopt;
    return "?";
  };
}

// The dialect's limit clause is held as a view, so its text must outlive the adapter.
std::unique_ptr<DatabaseAdapter> NewAdapter(Dialect dialect, config::DatabaseQuery query) {
  return std::make_unique<queryAdapter>(std::move(dialect), std::move(query));
}

}  // namespace pivra::databases
