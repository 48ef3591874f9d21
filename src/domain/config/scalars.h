// Leaf readers: text, boolean, integers of a given width, enumerations and
// names. Each reports at the value's own path and returns the zero value with
// a problem:
//
//   null             "missing value for required field"
//   another kind     "invalid type %T, wanted string|bool|int"
//
// No reader converts between kinds: a quoted number is text, `yes` is a
// boolean, 5.0 is "float64" and 18446744073709551615 is "uint64". Integers
// keep their low bits when narrowed, with no range check (-1 as uint32 is
// 4294967295). Text is taken as written, never trimmed.
//
// Thread-safety: pure functions.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/config/reader.h"
#include "x/gofmt.h"

namespace pivra::config {

inline constexpr std::string_view kMissingValue = "missing value for required field";

// The problem of a value that is not of the wanted kind: kMissingValue for
// null, else "invalid type %T, wanted <wanted>".
Problems KindProblem(const YAMLValue& v, const Path& path, std::string_view wanted);

// Text of any type T made from a std::string.
template <class T>
Result<T> StringTypeUnmarshaller(const YAMLValue& v, const Path& path) {
  if (v.kind() != YAMLValue::Kind::String) return {T{}, KindProblem(v, path, "string")};
  return {T(v.Str()), {}};
}

Result<std::string> StringUnmarshaller(const YAMLValue& v, const Path& path);

Result<bool> BoolUnmarshaller(const YAMLValue& v, const Path& path);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<T> IntUnmarshaller(const YAMLValue& v, const Path& path) {
  if (v.kind() != YAMLValue::Kind::Int) return {T{}, KindProblem(v, path, "int")};
  return {static_cast<T>(v.IntValue()), {}};
}

// A reader of the text type T that accepts only the allowed values, compared
// byte for byte; otherwise "invalid value %q, must be one of: [a b c]". A
// problem of the text reader is returned alone.
template <class T = std::string>
auto unmarshalEnumeration(std::vector<T> allowed) {
  auto list = std::make_shared<const std::vector<T>>(std::move(allowed));
  return [list](const YAMLValue& v, const Path& path) -> Result<T> {
    Result<T> r = StringTypeUnmarshaller<T>(v, path);
    if (!r.problems.empty()) return {T{}, std::move(r.problems)};
    for (const T& a : *list) {
      if (a == r.value) return r;
    }
    Result<T> bad;
    bad.problems.Addf(path, "invalid value {}, must be one of: [{}]", x::Quote(std::string_view(r.value)),
                      fmt::join(*list, " "));
    return bad;
  };
}

// The name rule of source and sink names: 1 to 255 bytes, each an ASCII
// letter, digit, ".", "_" or "-". Every broken part is reported, in that
// order; the empty text matches the pattern.
Problems NameRule(std::string_view name, const Path& path);
// Text followed by the name rule, which also runs after a text problem (on the
// empty text). The text read is returned either way.
Result<std::string> NameUnmarshaller(const YAMLValue& v, const Path& path);

// Post-steps for WithRules (reader.h).
// A text of min to max bytes: "value must be at least %d characters",
// "value cannot be more than %d characters".
inline auto Length(size_t min, size_t max) {
  return [min, max](std::string_view s, const Path& path) {
    Problems p;
    if (s.size() < min) p.Addf(path, "value must be at least {} characters", min);
    if (s.size() > max) p.Addf(path, "value cannot be more than {} characters", max);
    return p;
  };
}
// An integer of at least min: "value %v is less than minimum %v".
inline auto Minimum(int64_t min) {
  return [min]<class T>(const T& v, const Path& path) {
    Problems p;
    if (std::cmp_less(v, min)) p.Addf(path, "value {} is less than minimum {}", v, min);
    return p;
  };
}

}  // namespace pivra::config
