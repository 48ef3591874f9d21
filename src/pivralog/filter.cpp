#include "pivralog/filter.h"

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "x/gofmt.h"
#include "x/jsonfield.h"
#include "x/re2match.h"
#include "x/utf8.h"

namespace pivra::pivralog {
namespace {

using nlohmann::json;

// Deeper filters are refused before decoding: compiling, printing and
// evaluating them recurse once per level. Real filters nest a few levels.
constexpr size_t kMaxDepth = 1000;

bool FilterTrue(std::string_view) { return true; }

bool TooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return false;
}

// The value in Go's %v form of a decoded JSON value.
void AppendGoValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "<nil>"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::value_t::number_integer: out += x::FormatFloat(static_cast<double>(v.get<int64_t>())); break;
    case json::value_t::number_unsigned: out += x::FormatFloat(static_cast<double>(v.get<uint64_t>())); break;
    case json::value_t::number_float: out += x::FormatFloat(v.get<double>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendGoValue(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // std::map: sorted by key
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendGoValue(out, e);
      }
      out += ']';
      break;
    }
    default: break;  // binary and discarded values do not come out of parse
  }
}

Error InvalidOperation(std::string_view prefix, const json& v) {
  std::string msg(prefix);
  AppendGoValue(msg, v);
  return Error::New(std::move(msg));
}

std::expected<FilterFunc, Error> Compile(const json& v) {
  if (!v.is_array()) return std::unexpected(InvalidOperation("invalid argument: ", v));
  if (v.empty()) return std::unexpected(Error::New("empty operation"));
  if (!v[0].is_string()) return std::unexpected(InvalidOperation("invalid argument: ", v));
  const std::string& op = v[0].get_ref<const std::string&>();
  if (op == "or" || op == "and") {
    std::vector<FilterFunc> operands;
    operands.reserve(v.size() - 1);
    for (size_t i = 1; i < v.size(); i++) {
      auto f = Compile(v[i]);
      if (!f) return f;
      operands.push_back(std::move(*f));
    }
    return op == "or" ? OrFilter(std::move(operands)) : AndFilter(std::move(operands));
  }
  if (op == "not") {
    if (v.size() != 2) return std::unexpected(InvalidOperation("invalid argument: ", v));
    auto f = Compile(v[1]);
    if (!f) return f;
    return NotFilter(std::move(*f));
  }
  if (op == "level") {
    if (v.size() != 2 || !v[1].is_string()) {
      return std::unexpected(InvalidOperation("invalid 'level' operation: ", v));
    }
    auto [level, err] = ParseLevel(v[1].get_ref<const std::string&>());
    if (err) return std::unexpected(err);
    return FilterLevel(level);
  }
  if (op == "fieldRegex") {
    if (v.size() != 3 || !v[1].is_string() || !v[2].is_string()) {
      return std::unexpected(InvalidOperation("invalid 'fieldRegex' operation: ", v));
    }
    return FilterFieldRegex(v[1].get_ref<const std::string&>(), v[2].get_ref<const std::string&>());
  }
  return std::unexpected(InvalidOperation("invalid argument: ", v));
}

Level LineLevel(std::string_view line) {
  std::string scratch;
  x::JSONField f = x::FindJSONStringField(line, "level", scratch);
  if (f.kind != x::JSONField::kString) return Level::None;
  auto [level, err] = ParseLevel(f.value);
  return err ? Level::None : level;
}

}  // namespace

std::expected<FilterFunc, Error> FilterFromJSON(std::string_view text) {
  if (text.empty()) return FilterFunc(FilterTrue);
  if (TooDeep(text)) return std::unexpected(Error::New("exceeded max depth"));
  std::string valid;
  text = x::ReplaceInvalidUTF8(text, valid);
  json v;
  try {
    v = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(Error::New(e.what()));
  }
  return Compile(v);
}

FilterFunc OrFilter(std::vector<FilterFunc> filters) {
  if (filters.empty()) return FilterTrue;
  if (filters.size() == 1) return std::move(filters.front());
  return [fs = std::move(filters)](std::string_view line) {
    for (const FilterFunc& f : fs) {
      if (f(line)) return true;
    }
    return false;
  };
}

FilterFunc AndFilter(std::vector<FilterFunc> filters) {
  if (filters.empty()) return FilterTrue;
  if (filters.size() == 1) return std::move(filters.front());
  return [fs = std::move(filters)](std::string_view line) {
    for (const FilterFunc& f : fs) {
      if (!f(line)) return false;
    }
    return true;
  };
}

FilterFunc NotFilter(FilterFunc f) {
  return [f = std::move(f)](std::string_view line) { return !f(line); };
}

FilterFunc FilterLevel(Level level) {
  return [level](std::string_view line) {
    return static_cast<int8_t>(LineLevel(line)) >= static_cast<int8_t>(level);
  };
}

std::expected<FilterFunc, Error> FilterFieldRegex(std::string_view field, std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return std::unexpected(Error::New(re->error()));
  return [re, key = std::string(field)](std::string_view line) {
    std::string scratch;
    x::JSONField f = x::FindJSONStringField(line, key, scratch);
    std::string_view value = f.kind == x::JSONField::kString ? f.value : std::string_view();
    return x::PartialMatch(value, *re);
  };
}

}  // namespace pivra::pivralog
