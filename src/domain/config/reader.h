// The shape every configuration value reader has: (value, path) to the typed
// value and every problem found, each at its own path. A reader never fails
// otherwise: with problems it still returns a value (its zero value, or as
// much as it could read), which the caller stores.
//
// Readers are plain functions or small function objects; the combinators in
// this directory take them by value and return new ones, so a reader is
// built once and reused. ValueUnmarshaller<T> is the type-erased form, for
// the rare place that keeps readers of one type in a table.
//
//   auto ports = WithRules(IntUnmarshaller<int64_t>, Minimum(1024));
//   auto [port, problems] = ports(value, path.Extend("port"));
//
// Thread-safety: readers are pure; any number may run at once.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "domain/config/path.h"
#include "domain/config/problem.h"
#include "domain/config/yaml/value.h"

namespace pivra::config {

template <class T>
struct Result {
  T value{};
  Problems problems;
};

template <class T>
using ValueUnmarshaller = std::function<Result<T>(const YAMLValue&, const Path&)>;

// The value type a reader R produces.
template <class R>
using ReadType = decltype(std::declval<R&>()(std::declval<const YAMLValue&>(), std::declval<const Path&>()).value);

// A reader followed by post-steps: each rule is (const T&, const Path&) to
// Problems, runs after the reader also when the reader reported problems, and
// adds its problems after the reader's, in the order given.
template <class R, class... Rules>
auto WithRules(R reader, Rules... rules) {
  return [reader = std::move(reader), ... rules = std::move(rules)](const YAMLValue& v, const Path& path) {
    auto r = reader(v, path);
    (r.problems.Concat(rules(std::as_const(r.value), path)), ...);
    return r;
  };
}

}  // namespace pivra::config
