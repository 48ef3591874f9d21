// Optional<T>: a value that may be absent, where absent is not the same as a
// present zero (a `workers` key set to 0 is not a missing `workers` key).
//
// Configuration records hold them by value for every optional key; the key
// readers fill one only when its key is present. An empty optional always
// holds the zero value of T, so OrZero is a plain read and two empty
// optionals compare equal.
//
// Printing: String gives "Empty()" or "Some(<value>)" with the value in its
// plain form (texts unquoted, lists as "[a b]"); GoString gives
// "Empty[<type>]()" or "Some[<type>](<literal>)" with the value written as a
// literal (texts quoted). A value of another kind prints through its String
// and GoString members, or through AppendPlainText and AppendLiteralText
// found in its own namespace (how configuration records print); a union (a
// type with MemberTypeName) is named after the member it holds. The String
// and GoString of texts and floats use src/x/gofmt.h, so a program that
// prints those links pivra_x.
//
// Thread-safety: plain values; no shared state.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/optional/type_name.h"
#include "x/gofmt.h"

namespace pivra::optional {

template <class T>
class Optional;

template <class T>
Optional<T> Some(T v);
template <class T>
Optional<T> New(T v, bool ok);

template <class T>
class Optional {
 public:
  using value_type = T;

  // The empty optional.
  Optional() = default;

  bool IsDefined() const { return defined_; }
  // The value, or the zero value of T when empty.
  const T& OrZero() const { return value_; }
  T OrDefault(T d) const { return defined_ ? value_ : std::move(d); }
  std::vector<T> ToSlice() const { return defined_ ? std::vector<T>{value_} : std::vector<T>{}; }
  std::pair<T, bool> Unwrap() const { return {value_, defined_}; }
  // Calls f with the value when one is held.
  template <class F>
  void Do(F&& f) const {
    if (defined_) std::forward<F>(f)(value_);
  }

  std::string String() const;
  std::string GoString() const;

  // Equal when both are empty, or both hold equal values.
  friend bool operator==(const Optional& a, const Optional& b)
    requires std::equality_comparable<T>
  {
    return a.defined_ == b.defined_ && a.value_ == b.value_;
  }

 private:
  friend Optional Some<T>(T v);
  friend Optional New<T>(T v, bool ok);
  Optional(T v, bool defined) : value_(std::move(v)), defined_(defined) {}

  T value_{};
  bool defined_ = false;
};

template <class T>
Optional<T> Some(T v) {
  return Optional<T>(std::move(v), true);
}
inline Optional<std::string> Some(const char* v) { return Some(std::string(v)); }

// Turns a (value, found) pair into an optional; v is dropped when !ok.
template <class T>
Optional<T> New(T v, bool ok) {
  return ok ? Optional<T>(std::move(v), true) : Optional<T>();
}

// True when o holds a value equal to v.
template <class T, class U>
bool Contains(const Optional<T>& o, const U& v) {
  return o.IsDefined() && o.OrZero() == v;
}

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

// The plain form of a value: texts as they are, lists as "[a b]", maps as
// "map[k:v k:v]", records through their String() or fmt formatter.
template <class T>
void AppendPlain(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += x::FormatFloat(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) out += ' ';
      AppendPlain(out, v[i]);
    }
    out += ']';
  } else if constexpr (MapLike<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      AppendPlain(out, k);
      out += ':';
      AppendPlain(out, e);
    }
    out += ']';
  } else if constexpr (requires { v.String(); }) {
    out += v.String();
  } else if constexpr (requires { AppendPlainText(out, v); }) {
    AppendPlainText(out, v);  // a record, found in its own namespace
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The literal form of a value: texts quoted, lists and maps with their type.
template <class T>
void AppendLiteral(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_arithmetic_v<T>) {
    x::AppendQuote(out, std::string_view(v));
  } else if constexpr (IsVector<T>::value) {
    out += TypeName<T>();
    out += '{';
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) out += ", ";
      AppendLiteral(out, v[i]);
    }
    out += '}';
  } else if constexpr (MapLike<T>) {
    out += TypeName<T>();
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      AppendLiteral(out, k);
      out += ':';
      AppendLiteral(out, e);
    }
    out += '}';
  } else if constexpr (requires { v.GoString(); }) {
    out += v.GoString();
  } else if constexpr (requires { AppendLiteralText(out, v); }) {
    AppendLiteralText(out, v);
  } else {
    AppendPlain(out, v);
  }
}

// The name GoString prints for a held value: that of the member a union
// (a type with MemberTypeName) holds, else the name of T.
template <class T>
std::string HeldTypeName(const T& v) {
  if constexpr (requires { v.MemberTypeName(); }) {
    return v.MemberTypeName();
  } else {
    return TypeName<T>();
  }
}

}  // namespace internal

template <class T>
std::string Optional<T>::String() const {
  if (!defined_) return "Empty()";
  std::string out = "Some(";
  internal::AppendPlain(out, value_);
  out += ')';
  return out;
}

template <class T>
std::string Optional<T>::GoString() const {
  std::string out = defined_ ? "Some[" : "Empty[";
  out += defined_ ? internal::HeldTypeName(value_) : TypeName<T>();
  out += "](";
  if (defined_) internal::AppendLiteral(out, value_);
  out += ')';
  return out;
}

}  // namespace pivra::optional

template <class T>
struct fmt::formatter<pivra::optional::Optional<T>> : fmt::formatter<std::string_view> {
  auto format(const pivra::optional::Optional<T>& o, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(o.String(), ctx);
  }
};
