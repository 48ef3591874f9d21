#include "sources/databases/query.h"

#include <fmt/format.h>

#include <utility>

#include "x/gofmt.h"

namespace pivra::databases {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The placeholder starting at `at` ("{{" there): its end and name, or
// nothing when the text there is not a placeholder.
std::optional<std::pair<size_t, std::string_view>> matchPlaceholder(std::string_view s, size_t at) {
  size_t i = at + 2;
  while (i < s.size() && isSpace(s[i])) i++;
  const size_t nameStart = i;
  while (i < s.size() && isWord(s[i])) i++;
  if (i == nameStart) return std::nullopt;
  const std::string_view name = s.substr(nameStart, i - nameStart);
  while (i < s.size() && isSpace(s[i])) i++;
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
    std::vector<QueryPiece> pieces;
    std::vector<std::string> quoted;  // owns what the raw pieces point at
    if (const auto* c = query_.If<config::DatabaseQueryCustom>()) {
      pieces.push_back({c->selectQuery, false});
    } else if (const auto* b = query_.If<config::DatabaseQueryBuilder>()) {
      std::vector<std::string_view> names{b->keyColumn, b->messageColumn};
      for (const auto& [column, field] : b->additionalColumns) names.push_back(column);  // sorted by byte
      std::string list;
      for (auto name : names) {
        auto q = quote(name);
        if (!q) return std::unexpected(q.error());
        if (!list.empty()) list += ", ";
        list += *q;
      }
      auto table = quote(b->table);
      if (!table) return std::unexpected(table.error());
      auto key = quote(b->keyColumn);
      quoted = {std::move(list), std::move(*table), std::move(*key)};
      pieces = {{"SELECT ", false}, {quoted[0], true}, {" FROM ", false},          {quoted[1], true},
                {" WHERE ", false}, {quoted[2], true}, {" > {{CHECKPOINT}} ORDER BY ", false},
                {quoted[2], true},  {" ASC", false}};
    } else {
      return std::unexpected(Errorf("unsupported query type {}", x::Quote(query_.DatabaseQueryType().String())));
    }
    if (limit > 0) pieces.push_back({dialect_.limitClause, false});
    auto p = ParameterizePieces(pieces, dialect_.placeholders(checkpoint, limit));
    if (!p) return std::unexpected(p.error());
    auto args = mapPlaceholders(p->names, checkpoint, limit);
    if (!args) return std::unexpected(args.error());
    return Query{std::move(p->text), std::move(*args)};
  }

 private:
  std::expected<std::string, Error> quote(std::string_view name) const {
    return QuoteName(name, dialect_.openQuote, dialect_.closeQuote);
  }

  Dialect dialect_;
  config::DatabaseQuery query_;
};

}  // namespace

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
        at++;
        continue;
      }
      auto [end, name] = *m;
      auto replacement = placeholder(name);
      if (!replacement) return std::unexpected(Errorf("unsupported placeholder {}", x::Quote(name)));
      out.text.append(s.substr(copied, at - copied));
      out.text += *replacement;
      out.names.emplace_back(name);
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
      args.push_back({name, limit});
    }
  }
  if (!hasCheckpoint) return std::unexpected(Error::New("missing '{{CHECKPOINT}}' placeholder in query"));
  return args;
}

std::expected<std::string, Error> QuoteName(std::string_view name, char open, char close) {
  std::string out(1, open);
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return std::unexpected(Errorf("invalid name {}: control characters are not allowed", x::Quote(name)));
    }
    out += c;
    if (c == close) out += c;
  }
  out += close;
  return out;
}

bool IsKnownPlaceholder(std::string_view name) { return name == "CHECKPOINT" || name == "LIMIT"; }

PlaceholderFunc NumberedPlaceholders(std::string prefix) {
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

std::unique_ptr<DatabaseAdapter> NewAdapter(Dialect dialect, config::DatabaseQuery query) {
  return std::make_unique<queryAdapter>(std::move(dialect), std::move(query));
}

}  // namespace pivra::databases
