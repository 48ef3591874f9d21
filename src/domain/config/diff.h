// The difference of two pipeline configurations: the running one and the one
// about to be applied. The rolling pipelines controller replaces its whole
// generation of pipelines when, and only when, Changed() of the difference is
// true; it reads nothing else.
//
// The difference is a tree that mirrors the records field by field, built
// generically from the records' field lists (records_describe.h), one kind of
// node per kind of field:
//
//   scalar (text, number, flag, named text)  BuiltinDiff
//   Optional<T>                              OptionalDiff of T's difference
//   list of T                                ArrayDiff of T's difference
//   mapping of text to V                     DictDiff of V's difference
//   union (Source, Sink, Queue, ...)         AbstractDiff of the common part's
//   record                                   RecordDiff, a member per field
//
// Comparison is exact: texts byte for byte, lists by position (the same
// elements in another order differ, an appended element differs), an absent
// optional key never equals a present one, even one that is empty or equal to
// what applies in its absence (`transforms: []` differs from no `transforms`).
// Mappings are compared by key, whatever their order in the file. A source or
// sink that was renamed is one name removed and one added. A union member's
// `common` field has no member in the member's difference: the union compares
// the common part once. A sink written with type "quorvane" is read as the
// pivra sink, so changing between the two type texts alone is no change.
//
// Thread-safety: pure functions over two values they only read; a tree
// belongs to its caller.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/config/records.h"

namespace pivra::config {

// Whether two values differ anywhere within what the difference covers.
class Diff {
 public:
  virtual ~Diff() = default;
  virtual bool Changed() const = 0;
};
using DiffPtr = std::unique_ptr<Diff>;

// Two scalars.
struct BuiltinDiff final : Diff {
  bool changed = false;

  BuiltinDiff() = default;
  explicit BuiltinDiff(bool c) : changed(c) {}
  bool Changed() const override { return changed; }
};

// Two optional values.
template <class D>
struct OptionalDiff final : Diff {
  bool optionalDiff = false;  // exactly one of the two is defined
  Optional<D> valueDiff;      // defined when both are: their values' difference

  bool Changed() const override {
    if (optionalDiff) return true;
    return valueDiff.IsDefined() && valueDiff.OrZero().Changed();
  }
};

// Two lists, position by position.
template <class D>
struct ArrayDiff final : Diff {
  int64_t lengthDiff = 0;  // new length minus old length
  std::vector<D> diffs;    // the positions both lists have

  bool Changed() const override {
    if (lengthDiff != 0) return true;
    for (const D& d : diffs) {
      if (d.Changed()) return true;
    }
    return false;
  }
};

// Two mappings, key by key.
template <class D>
struct DictDiff final : Diff {
  std::vector<std::string> added;    // keys only in the new mapping, in key order
  std::vector<std::string> removed;  // keys only in the old mapping, in key order
  std::map<std::string, D> diffs;    // keys in both whose values differ; no others

  bool Changed() const override { return !added.empty() || !removed.empty() || !diffs.empty(); }
};

// Two values of one union, either possibly empty. Both empty: no
// discriminator and no implementation. One empty: a set discriminator and no
// implementation. Both present: an unset discriminator, and as
// implementation the members' RecordDiff when they are the same member, else
// a set BuiltinDiff.
template <class C>
struct AbstractDiff final : Diff {
  DiffPtr discriminator;
  C common;  // the common parts' difference; nothing set unless both are present
  DiffPtr implementation;

  bool Changed() const override {
    if (discriminator && discriminator->Changed()) return true;
    if (common.Changed()) return true;
    return implementation && implementation->Changed();
  }
};

// Two records of type R: one member per field, in declaration order.
template <class R>
struct RecordDiff final : Diff {
  struct Member {
    std::string_view name;  // the field's name
    DiffPtr diff;
  };
  std::vector<Member> members;

  // Every member is asked; a record without members never changes.
  bool Changed() const override {
    bool any = false;
    for (const Member& m : members) any = m.diff->Changed() || any;
    return any;
  }
  // The member of field `name`; null when the record has none of that name.
  const Diff* Find(std::string_view name) const {
    for (const Member& m : members) {
      if (m.name == name) return m.diff.get();
    }
    return nullptr;
  }
};

namespace internal {

template <class T>
struct diffOf {
  using type = RecordDiff<T>;
};
template <class T>
  requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || ConfigText<T>)
struct diffOf<T> {
  using type = BuiltinDiff;
};
template <class T>
struct diffOf<Optional<T>> {
  using type = OptionalDiff<typename diffOf<T>::type>;
};
template <class T>
struct diffOf<std::vector<T>> {
  using type = ArrayDiff<typename diffOf<T>::type>;
};
template <class V>
struct diffOf<std::map<std::string, V>> {
  using type = DictDiff<typename diffOf<V>::type>;
};
template <class T>
  requires ConfigUnion<T>
struct diffOf<T> {
  using type = AbstractDiff<RecordDiff<typename T::common_type>>;
};

}  // namespace internal

// The difference type of two values of type T.
template <class T>
using DiffOf = typename internal::diffOf<T>::type;

using CommonSourceDiff = RecordDiff<CommonSource>;
using CommonSinkDiff = RecordDiff<CommonSink>;
using CommonQueueDiff = RecordDiff<CommonQueue>;
using CommonTransformDiff = RecordDiff<CommonTransform>;
using SettingsDiff = RecordDiff<Settings>;
using SourceDiff = DiffOf<Source>;  // AbstractDiff<CommonSourceDiff>
using SinkDiff = DiffOf<Sink>;      // AbstractDiff<CommonSinkDiff>

struct PipelineConfigDiff final : Diff {
  DictDiff<SourceDiff> sources;
  DictDiff<SinkDiff> sinks;
  SettingsDiff settings;

  bool Changed() const override {
    const bool s = sources.Changed();
    const bool k = sinks.Changed();
    return settings.Changed() || s || k;
  }
};

// The generic builders, each given the function that compares two elements
// (old first, new second).

template <class T, class F>
auto DiffOptional(const Optional<T>& old_value, const Optional<T>& new_value, F&& element) {
  OptionalDiff<std::invoke_result_t<F&, const T&, const T&>> d;
  if (old_value.IsDefined() && new_value.IsDefined()) {
    d.valueDiff = optional::Some(element(old_value.OrZero(), new_value.OrZero()));
  } else {
    d.optionalDiff = old_value.IsDefined() != new_value.IsDefined();
  }
  return d;
}

template <class T, class F>
auto DiffArray(const std::vector<T>& old_list, const std::vector<T>& new_list, F&& element) {
  ArrayDiff<std::invoke_result_t<F&, const T&, const T&>> d;
  d.lengthDiff = static_cast<int64_t>(new_list.size()) - static_cast<int64_t>(old_list.size());
  const size_t n = std::min(old_list.size(), new_list.size());
  d.diffs.reserve(n);
  for (size_t i = 0; i < n; i++) d.diffs.push_back(element(old_list[i], new_list[i]));
  return d;
}

template <class V, class F>
auto DiffDict(const std::map<std::string, V>& old_map, const std::map<std::string, V>& new_map, F&& entry) {
  DictDiff<std::invoke_result_t<F&, const V&, const V&>> d;
  for (const auto& [key, old_value] : old_map) {
    auto it = new_map.find(key);
    if (it == new_map.end()) {
      d.removed.push_back(key);
      continue;
    }
    auto diff = entry(old_value, it->second);
    if (diff.Changed()) d.diffs.emplace(key, std::move(diff));
  }
  for (const auto& [key, new_value] : new_map) {
    if (!old_map.contains(key)) d.added.push_back(key);
  }
  return d;
}

// The running configuration first, the new one second: that order decides
// which names are `added` and which `removed`, and the sign of `lengthDiff`.
PipelineConfigDiff DiffPipelineConfig(const PipelineConfig& old_config, const PipelineConfig& new_config);
DictDiff<SourceDiff> DiffSources(const std::map<std::string, Source>& old_sources,
                                 const std::map<std::string, Source>& new_sources);
DictDiff<SinkDiff> DiffSinks(const std::map<std::string, Sink>& old_sinks, const std::map<std::string, Sink>& new_sinks);
SourceDiff DiffSource(const Source& old_source, const Source& new_source);
SinkDiff DiffSink(const Sink& old_sink, const Sink& new_sink);
SettingsDiff DiffSettings(const Settings& old_settings, const Settings& new_settings);

}  // namespace pivra::config
