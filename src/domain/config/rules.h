// Rules that run after a reader: over the fields of a record, or over the
// elements of a list. Each reports at most one problem, at the record's or the
// list's own path (never at a key's).
//
// A definedness flag is IsDefined() of an optional field after reading: a key
// present with a faulty value counts as defined.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "domain/config/problem.h"

namespace pivra::config {

// Two or more defined: "only one of these fields can be specified: a, b, c"
// naming every given key in the given order.
Problems mutuallyExclusiveFields(const Path& path, std::initializer_list<std::string_view> names,
                                 std::initializer_list<bool> defined);

// None defined: "at least one of these fields must be specified: a, b, c".
Problems requireOneOf(const Path& path, std::initializer_list<std::string_view> names,
                      std::initializer_list<bool> defined);

// The first pair (i < j, in order) of equal elements gives one "elements in
// this array must be unique"; equal means operator==.
template <class List>
Problems elementsMustBeUnique(const Path& path, const List& elements) {
  Problems p;
  for (size_t i = 0; i < elements.size(); i++) {
    for (size_t j = i + 1; j < elements.size(); j++) {
      if (elements[i] == elements[j]) {
        p.Add(path, "elements in this array must be unique");
        return p;
      }
    }
  }
  return p;
}

// Post-steps for list readers (WithRules, reader.h), in the order lists
// apply them: the minimum, then uniqueness.
// Fewer than n elements: "array must contain at least %d elements".
inline auto MinimumElements(size_t n) {
  return [n](const auto& list, const Path& path) {
    Problems p;
    if (list.size() < n) p.Addf(path, "array must contain at least {} elements", n);
    return p;
  };
}
inline auto UniqueElements() {
  return [](const auto& list, const Path& path) { return elementsMustBeUnique(path, list); };
}

}  // namespace pivra::config
