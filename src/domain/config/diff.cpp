/*
 * Compares two configurations and builds a tree of differences that follows their structure.
 * diffValue chooses a comparison by type and is applied again to fields, elements and map values
 * until it reaches plain values, which are compared with ==. The fields of a record come from its
 * Boost.Describe description, while unions get separate results for which member is present, the
 * common part and the member itself. The public functions enter this recursion at a source, a
 * sink, the settings or a whole pipeline, and keep no state between calls.
 */
#include "domain/config/diff.h"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <string_view>
#include <variant>

#include "domain/config/records_describe.h"

namespace pivra::config {
namespace {

// Declared ahead of its definition because diffRecord calls it for each field and it calls
// diffRecord for nested records.
template <class T>
DiffOf<T> diffValue(const T& old_value, const T& new_value);

// A union member's field holding the union's common part: the union
// compares it once, so the member's difference leaves it out.
template <class R, class D>
constexpr bool isCommonOfMember() {
  // Having a kType is what marks R as a union member; in any other record a field named "common"
  // is compared like the rest.
  if constexpr (requires { R::kType; }) {
    return std::string_view(D::name) == "common";
  } else {
    return false;
  }
}

template <class R>
RecordDiff<R> diffRecord(const R& old_value, const R& new_value) {
  RecordDiff<R> d;
  // Visits only the public members listed in the record's description: a field missing there could
  // change without appearing in the result.
  boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>([&](auto field) {
    using D = decltype(field);
    if constexpr (!isCommonOfMember<R, D>()) {
      using F = std::remove_cvref_t<decltype(old_value.*D::pointer)>;
      // An entry is added whether or not the field changed, so the presence of an entry does not
      // mean a change. The pointer lets one list hold differences of unlike types.
      d.members.push_back({D::name, std::make_unique<DiffOf<F>>(
                                        diffValue<F>(old_value.*D::pointer, new_value.*D::pointer))});
    }
  });
  return d;
}

template <class U>
typename U::common_type commonOf(const U& u) {
  return std::visit(
      []<class M>(const M& m) {
        // std::visit needs this branch to compile, though diffAbstract returns before calling here
        // when either side is empty.
        if constexpr (std::is_same_v<M, std::monostate>) {
          return typename U::common_type();
        } else {
          return m.common;
        }
      },
      u.member);
}

// Both present: the members' difference when they are the same member, a
// set flag when they are not.
template <class U>
DiffPtr diffImplementation(const U& old_value, const U& new_value) {
  return std::visit(
      [&]<class M>(const M& old_member) -> DiffPtr {
        if constexpr (std::is_same_v<M, std::monostate>) {
          return nullptr;  // not reached: the caller has both present
        } else {
          const M* new_member = new_value.template If<M>();
          // With different members on the two sides the fields have no counterparts to compare, so
          // a single set flag stands for the whole change.
          if (new_member == nullptr) return std::make_unique<BuiltinDiff>(true);
          return std::make_unique<RecordDiff<M>>(diffRecord(old_member, *new_member));
        }
      },
      old_value.member);
}

template <class U>
DiffOf<U> diffAbstract(const U& old_value, const U& new_value) {
  using C = typename U::common_type;
  DiffOf<U> d;
  if (old_value.Empty() || new_value.Empty()) {
    // Nothing set in the common part, whatever the present side holds.
    d.common = diffRecord(C(), C());
    // Exactly one empty side means the union was added or removed, and the flag is set. With both
    // empty it is left unassigned; the implementation is left so in either case.
    if (old_value.Empty() != new_value.Empty()) d.discriminator = std::make_unique<BuiltinDiff>(true);
    return d;
  }
  // Which member each side holds is the implementation's to tell.
  d.discriminator = std::make_unique<BuiltinDiff>(false);
  d.common = diffRecord(commonOf(old_value), commonOf(new_value));
  d.implementation = diffImplementation(old_value, new_value);
  return d;
}

template <class T>
DiffOf<T> diffValue(const T& old_value, const T& new_value) {
  using K = DiffOf<T>;
  // The order of these tests matters: maps and optionals have a value_type too, so both must be
  // recognized before the list branch, which asks for nothing more.
  if constexpr (std::is_same_v<K, BuiltinDiff>) {
    return BuiltinDiff(!(old_value == new_value));
  } else if constexpr (ConfigUnion<T>) {
    return diffAbstract(old_value, new_value);
  } else if constexpr (requires { typename T::value_type; old_value.IsDefined(); }) {
    return DiffOptional(old_value, new_value, diffValue<typename T::value_type>);
  } else if constexpr (requires { typename T::mapped_type; }) {
    return DiffDict(old_value, new_value, diffValue<typename T::mapped_type>);
  } else if constexpr (requires { typename T::value_type; }) {
    return DiffArray(old_value, new_value, diffValue<typename T::value_type>);
  } else {
    // Whatever is left has to be a described record; a type without a description fails to compile
    // in diffRecord.
    return diffRecord(old_value, new_value);
  }
}

}  // namespace

SourceDiff DiffSource(const Source& old_source, const Source& new_source) {
  return diffAbstract(old_source, new_source);
}

SinkDiff DiffSink(const Sink& old_sink, const Sink& new_sink) { return diffAbstract(old_sink, new_sink); }

DictDiff<SourceDiff> DiffSources(const std::map<std::string, Source>& old_sources,
                                 const std::map<std::string, Source>& new_sources) {
  return DiffDict(old_sources, new_sources, DiffSource);
}

DictDiff<SinkDiff> DiffSinks(const std::map<std::string, Sink>& old_sinks,
                             const std::map<std::string, Sink>& new_sinks) {
  return DiffDict(old_sinks, new_sinks, DiffSink);
}

SettingsDiff DiffSettings(const Settings& old_settings, const Settings& new_settings) {
  return diffRecord(old_settings, new_settings);
}

PipelineConfigDiff DiffPipelineConfig(const PipelineConfig& old_config, const PipelineConfig& new_config) {
  // The assignments below are written by hand, so a fourth described field stops the build here
  // instead of being silently left out of the comparison.
  static_assert(boost::mp11::mp_size<boost::describe::describe_members<PipelineConfig,
                                                                       boost::describe::mod_public>>::value == 3,
                "every field of PipelineConfig has its member in PipelineConfigDiff");
  PipelineConfigDiff d;
  d.sources = DiffSources(old_config.sources, new_config.sources);
  d.sinks = DiffSinks(old_config.sinks, new_config.sinks);
  d.settings = DiffSettings(old_config.settings, new_config.settings);
  return d;
}

}  // namespace pivra::config
