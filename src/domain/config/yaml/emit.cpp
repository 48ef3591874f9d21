#include "domain/config/yaml/emit.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

#include "domain/config/yaml/resolve.h"
#include "x/utf8.h"

namespace pivra::config {
namespace {

// A simple (implicit) key may be at most this long on its line; longer ones
// are written as explicit "? " keys.
constexpr size_t kMaxSimpleKeyBytes = 1000;

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const x::DecodedRune r = x::DecodeRune(s, i);
    if (r.rune == x::kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Whether a text may stand plain: nothing a YAML 1.1 reader (ours or any
// other) could resolve to a non-text value or misparse. Deliberately wider
// than our resolver: every text starting with a digit, sign or dot is quoted,
// which covers all number, base-60 and timestamp forms.
bool CanBePlain(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  static constexpr std::string_view kLeading = "-?:,[]{}#&*!|>'\"%@`~+.0123456789<=";
  if (kLeading.find(s.front()) != std::string_view::npos) return false;
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 11> kWords = {"y",    "n",     "yes",  "no",  "on", "off",
                                                              "true", "false", "null", "nan", "inf"};
  for (std::string_view w : kWords) {
    if (EqualsFold(s, w)) return false;
  }
  return !ResolvePlainScalar(s).has_value();
}

// A literal block carries the text exactly when it has a line break and
// otherwise only printable characters other than tabs and carriage returns.
bool CanBeLiteral(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || s.find_first_not_of('\n') == std::string_view::npos) return false;
  for (size_t i = 0; i < s.size();) {
    const x::DecodedRune r = x::DecodeRune(s, i);
    const char32_t c = r.rune;
    if (c != '\n' && (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
                      c == 0xFEFF || c == 0xFFFE || c == 0xFFFF)) {
      return false;
    }
    i += r.size;
  }
  return true;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const x::DecodedRune r = x::DecodeRune(s, i);
    const char32_t c = r.rune;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned>(c));
        } else if (c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.append(s.substr(i, r.size));
        }
    }
    i += r.size;
  }
  out.push_back('"');
}

// Shortest text that reads back as the same float: a dot is always present
// (our resolver, like YAML 1.1, wants one, also before an exponent).
std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", v);
  const size_t e = s.find('e');
  const std::string_view mantissa = std::string_view(s).substr(0, e);
  if (mantissa.find('.') == std::string_view::npos) s.insert(e == std::string::npos ? s.size() : e, ".0");
  return s;
}

class Emitter {
 public:
  Error Top(const YAMLValue& v) {
    if (IsCollection(v) && !IsEmptyCollection(v)) return Block(v, 0, false, 1);
    return Scalar(v, 0, false);
  }

  std::string Take() { return std::move(out_); }

 private:
  static bool IsCollection(const YAMLValue& v) {
    return v.kind() == YAMLValue::Kind::List || v.kind() == YAMLValue::Kind::Map;
  }
  static bool IsEmptyCollection(const YAMLValue& v) {
    return (v.kind() == YAMLValue::Kind::List && v.Elements().empty()) ||
           (v.kind() == YAMLValue::Kind::Map && v.Items().empty());
  }

  void Indent(size_t col) { out_.append(col, ' '); }

  // A scalar or empty collection, then the line break. Literal block lines
  // are indented to col + 2.
  Error Scalar(const YAMLValue& v, size_t col, bool key) {
    switch (v.kind()) {
      case YAMLValue::Kind::Null: out_ += "null"; break;
      case YAMLValue::Kind::Bool: out_ += v.BoolValue() ? "true" : "false"; break;
      case YAMLValue::Kind::Int: out_ += std::to_string(v.IntValue()); break;
      case YAMLValue::Kind::Uint: out_ += std::to_string(v.UintValue()); break;
      case YAMLValue::Kind::Float: out_ += FloatText(v.FloatValue()); break;
      case YAMLValue::Kind::List: out_ += "[]"; break;
      case YAMLValue::Kind::Map: out_ += "{}"; break;
      case YAMLValue::Kind::String: {
        const std::string& s = v.Str();
        if (!IsValidUTF8(s)) return Error::New("yaml: cannot write a text that is not valid UTF-8");
        if (CanBePlain(s)) {
          out_ += s;
        } else if (!key && CanBeLiteral(s)) {
          Literal(s, col + 2);
          return {};
        } else {
          AppendDoubleQuoted(out_, s);
        }
        break;
      }
    }
    if (!key) out_.push_back('\n');
    return {};
  }

  // "|" keeps one final line break, "|-" none, "|+" all of them. An
  // indentation indicator is needed when the first line starts with a space
  // or is empty, since the reader would otherwise guess the indentation.
  void Literal(std::string_view s, size_t indent) {
    out_.push_back('|');
    if (s.front() == ' ' || s.front() == '\n') out_ += "2";
    const size_t body_end = s.find_last_not_of('\n') + 1;
    const size_t trailing = s.size() - body_end;
    if (trailing == 0) out_.push_back('-');
    if (trailing > 1) out_.push_back('+');
    out_.push_back('\n');
    const std::string_view body = s.substr(0, body_end);
    for (size_t start = 0; start <= body.size();) {
      size_t nl = body.find('\n', start);
      if (nl == std::string_view::npos) nl = body.size();
      if (nl > start) Indent(indent);
      out_.append(body.substr(start, nl - start));
      out_.push_back('\n');
      start = nl + 1;
    }
    out_.append(trailing > 1 ? trailing - 1 : 0, '\n');
  }

  // A key written in front of ":"; false when it needs the explicit "? " form.
  Error SimpleKey(const YAMLValue& k, bool& simple) {
    simple = false;
    if (IsCollection(k) && !IsEmptyCollection(k)) return {};
    const size_t mark = out_.size();
    if (Error err = Scalar(k, 0, true)) return err;
    if (out_.size() - mark > kMaxSimpleKeyBytes) {
      out_.resize(mark);
      return {};
    }
    simple = true;
    return {};
  }

  // A value after "- ", "? " or an explicit key's ": ", its first line on
  // the current one; its own entries stand at col.
  Error Compact(const YAMLValue& v, size_t col, size_t depth) {
    if (IsCollection(v) && !IsEmptyCollection(v)) return Block(v, col, true, depth + 1);
    return Scalar(v, col - 2, false);
  }

  // The entries of a non-empty list or mapping at column col; the first one
  // continues the current line when `inline_first`.
  Error Block(const YAMLValue& v, size_t col, bool inline_first, size_t depth) {
    if (depth > kMaxEmitDepth) return Errorf("yaml: cannot write nesting deeper than {} levels", kMaxEmitDepth);
    bool first = true;
    auto start_entry = [&] {
      if (!(first && inline_first)) Indent(col);
      first = false;
    };
    if (v.kind() == YAMLValue::Kind::List) {
      for (const YAMLValue& e : v.Elements()) {
        start_entry();
        out_ += "- ";
        if (Error err = Compact(e, col + 2, depth)) return err;
      }
      return {};
    }
    for (const MappingItem& it : v.Items()) {
      start_entry();
      bool simple = false;
      if (Error err = SimpleKey(it.key, simple)) return err;
      if (!simple) {
        out_ += "? ";
        if (Error err = Compact(it.key, col + 2, depth)) return err;
        Indent(col);
        out_ += ": ";
        if (Error err = Compact(it.value, col + 2, depth)) return err;
        continue;
      }
      out_.push_back(':');
      if (IsCollection(it.value) && !IsEmptyCollection(it.value)) {
        out_.push_back('\n');
        if (Error err = Block(it.value, col + 2, false, depth + 1)) return err;
      } else {
        out_.push_back(' ');
        if (Error err = Scalar(it.value, col, false)) return err;
      }
    }
    return {};
  }

  std::string out_;
};

}  // namespace

std::pair<std::string, Error> EmitYAML(const YAMLValue& value) {
  Emitter e;
  if (Error err = e.Top(value)) return {std::string(), err};
  return {e.Take(), Error()};
}

}  // namespace pivra::config
