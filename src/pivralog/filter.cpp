#include "pivralog/filter.h"

#include <re2/re2.h>

#include <algorithm>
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

// What a pattern's memory limit leaves its matcher's cache for each
// instruction of its program, where the limit per pattern allows: with
// less the library falls back to a matcher several times slower.
constexpr size_t kCachePerInstruction = 1024;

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

// Where Compile takes the matcher of a "fieldRegex" operation from, given
// its field and pattern.
using PatternSource = std::function<std::expected<FilterFunc, Error>(const std::string&, const std::string&)>;

std::expected<FilterFunc, Error> Compile(const json& v, const PatternSource& regex) {
  if (!v.is_array()) return std::unexpected(InvalidOperation("invalid argument: ", v));
  if (v.empty()) return std::unexpected(Error::New("empty operation"));
  if (!v[0].is_string()) return std::unexpected(InvalidOperation("invalid argument: ", v));
  const std::string& op = v[0].get_ref<const std::string&>();
  if (op == "or" || op == "and") {
    std::vector<FilterFunc> operands;
    operands.reserve(v.size() - 1);
    for (size_t i = 1; i < v.size(); i++) {
      auto f = Compile(v[i], regex);
      if (!f) return f;
      operands.push_back(std::move(*f));
    }
    return op == "or" ? OrFilter(std::move(operands)) : AndFilter(std::move(operands));
  }
  if (op == "not") {
    if (v.size() != 2) return std::unexpected(InvalidOperation("invalid argument: ", v));
    auto f = Compile(v[1], regex);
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
    return regex(v[1].get_ref<const std::string&>(), v[2].get_ref<const std::string&>());
  }
  return std::unexpected(InvalidOperation("invalid argument: ", v));
}

// The decoded value of a filter text, or why there is none.
std::expected<json, Error> Decode(std::string_view text) {
  if (TooDeep(text)) return std::unexpected(Error::New("exceeded max depth"));
  std::string valid;
  text = x::ReplaceInvalidUTF8(text, valid);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(Error::New(e.what()));
  }
}

FilterFunc FieldMatch(std::shared_ptr<const RE2> re, std::string_view field) {
  return [re = std::move(re), key = std::string(field)](std::string_view line) {
    std::string scratch;
    x::JSONField f = x::FindJSONStringField(line, key, scratch);
    std::string_view value = f.kind == x::JSONField::kString ? f.value : std::string_view();
    return x::PartialMatch(value, *re);
  };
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
  auto v = Decode(text);
  if (!v) return std::unexpected(v.error());
  return Compile(*v, [](const std::string& field, const std::string& pattern) {
    return FilterFieldRegex(field, pattern);
  });
}

// The text is decoded and its shape checked first, with every pattern
// noted and none compiled; Step tries them in order, one compile a step,
// and the last step puts the filter together from them. The first error in
// the text's order wins: a pattern's, or the shape's that came after every
// pattern before it.
struct FilterBuild::Impl {
  FilterBudget budget;
  json value;
  std::vector<std::pair<std::string, std::string>> patterns;  // field, pattern
  Error shape;  // the first error that is no pattern's, after all of them
  std::vector<std::shared_ptr<const RE2>> compiled;
  size_t limit = 0;  // the next pattern's next try; 0 for its first
  size_t charged = 0;
  std::optional<std::expected<FilterFunc, Error>> result;

  // Compiles the next pattern with the next limit it is to be tried with,
  // within what is left of the budget. An attempt that needs more leaves
  // the larger limit in `limit` for the next.
  Error CompileNext() {
    const std::string& pattern = patterns[compiled.size()].second;
    const size_t left = budget.memory - charged;
    const size_t most = std::min(budget.perPattern, left);
    auto tooLarge = [&] {
      if (most == budget.perPattern) return Errorf("pattern needs more than {} bytes of memory", most);
      return Errorf("patterns need more than {} bytes of memory in all", budget.memory);
    };
    // The library takes a limit of 0 for none at all.
    if (most == 0) return tooLarge();
    limit = std::min(limit == 0 ? kFirstPatternLimit : limit, most);
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(static_cast<int64_t>(limit));
    auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (re->ok() && (limit == most || static_cast<size_t>(re->ProgramSize()) * kCachePerInstruction <= limit)) {
      charged += limit;
      compiled.push_back(std::move(re));
      limit = 0;
      return {};
    }
    if (!re->ok() && re->error_code() != RE2::ErrorPatternTooLarge) return Error::New(re->error());
    if (limit == most) return tooLarge();
    limit *= 4;
    return {};
  }

  void Finish() {
    if (shape) {
      result = std::unexpected(shape);
      return;
    }
    size_t next = 0;
    result = Compile(value, [&](const std::string& field, const std::string&) {
      return FieldMatch(compiled[next++], field);
    });
  }
};

FilterBuild::FilterBuild(std::string_view text, FilterBudget budget) : impl_(std::make_unique<Impl>()) {
  impl_->budget = budget;
  if (text.empty()) {
    impl_->result = FilterFunc(FilterTrue);
    return;
  }
  auto v = Decode(text);
  if (!v) {
    impl_->result = std::unexpected(v.error());
    return;
  }
  impl_->value = std::move(*v);
  auto shape = Compile(impl_->value, [this](const std::string& field, const std::string& pattern) {
    impl_->patterns.emplace_back(field, pattern);
    return FilterFunc(FilterTrue);
  });
  if (!shape) impl_->shape = shape.error();
  if (impl_->patterns.empty()) impl_->Finish();
}

FilterBuild::~FilterBuild() = default;
FilterBuild::FilterBuild(FilterBuild&&) noexcept = default;
FilterBuild& FilterBuild::operator=(FilterBuild&&) noexcept = default;

bool FilterBuild::Step() {
  Impl& b = *impl_;
  if (b.result) return false;
  if (Error err = b.CompileNext()) {
    b.result = std::unexpected(err);
    return false;
  }
  if (b.compiled.size() < b.patterns.size()) return true;
  b.Finish();
  return false;
}

std::expected<FilterFunc, Error> FilterBuild::Result() {
  while (Step()) {
  }
  return *impl_->result;
}

size_t FilterBuild::Charged() const { return impl_->charged; }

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
  return FieldMatch(std::move(re), field);
}

}  // namespace pivra::pivralog
