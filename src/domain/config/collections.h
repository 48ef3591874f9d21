// Readers of lists and text-keyed maps, composed from element, key and value
// readers. Every problem carries the path of the list position or map entry
// at fault ("sources.app.include.0").
//
//   UnmarshalArray(e)               a list only; anything else (null too):
//                                   "invalid type %T, wanted array", empty list
//   ElementOrArrayUnmarshaller(e)   a list, or one value read as element 0;
//                                   null: "missing value for required field"
//   MapUnmarshaller(k, v)           a mapping; the key is read at the map's
//                                   own path and a faulty key drops its item
//                                   unread; a repeated key gives "duplicate
//                                   field %q" at the map's path, first kept
//
// A list result has one entry per element, also for faulty elements. A map
// result is a std::map, so it keeps no document order.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/config/reader.h"
#include "domain/config/record.h"
#include "domain/config/scalars.h"
#include "x/gofmt.h"

namespace pivra::config {

namespace internal {
template <class E>
void ReadElements(const E& element, const std::vector<YAMLValue>& elements, const Path& path,
                  Result<std::vector<ReadType<const E>>>& out) {
  out.value.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); i++) {
    auto r = element(elements[i], path.Extend(i));
    out.value.push_back(std::move(r.value));
    out.problems.Concat(std::move(r.problems));
  }
}
}  // namespace internal

template <class E>
auto UnmarshalArray(E element) {
  return [element = std::move(element)](const YAMLValue& v, const Path& path) {
    Result<std::vector<ReadType<const E>>> r;
    if (v.kind() != YAMLValue::Kind::List) {
      r.problems.Addf(path, "invalid type {}, wanted array", v.TypeName());
      return r;
    }
    internal::ReadElements(element, v.Elements(), path, r);
    return r;
  };
}

template <class E>
auto ElementOrArrayUnmarshaller(E element) {
  return [element = std::move(element)](const YAMLValue& v, const Path& path) {
    Result<std::vector<ReadType<const E>>> r;
    if (v.IsNull()) {
      r.problems.Add(path, std::string(kMissingValue));
    } else if (v.kind() == YAMLValue::Kind::List) {
      internal::ReadElements(element, v.Elements(), path, r);
    } else {
      auto one = element(v, path.Extend(size_t{0}));
      r.value.push_back(std::move(one.value));
      r.problems = std::move(one.problems);
    }
    return r;
  };
}

template <class K, class V>
auto MapUnmarshaller(K key, V value) {
  using Map = std::map<ReadType<const K>, ReadType<const V>>;
  return UnmarshalStruct([key = std::move(key), value = std::move(value)](const std::vector<MappingItem>& items,
                                                                          const Path& path) {
    Result<Map> r;
    for (const MappingItem& item : items) {
      auto k = key(item.key, path);
      if (!k.problems.empty()) {
        r.problems.Concat(std::move(k.problems));
        continue;
      }
      auto [it, inserted] = r.value.try_emplace(std::move(k.value));
      std::string_view name(it->first);
      if (!inserted) {
        r.problems.Addf(path, "duplicate field {}", x::Quote(name));
        continue;
      }
      auto v = value(item.value, path.Extend(name));
      it->second = std::move(v.value);
      r.problems.Concat(std::move(v.problems));
    }
    return r;
  });
}

}  // namespace pivra::config
