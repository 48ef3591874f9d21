/*
 * Checks how many fields of a group are set, reporting a breach as one entry at the given path and
 * returning an empty Problems when the rule holds.
 */
#include "domain/config/rules.h"

#include <algorithm>

namespace pivra::config {

Problems mutuallyExclusiveFields(const Path& path, std::initializer_list<std::string_view> names,
                                 std::initializer_list<bool> defined) {
  Problems p;
  // None set also passes, so a mandatory choice needs requireOneOf as well. With flags {true,
  // false, true} the count is 2 and the problem is added.
  if (std::count(defined.begin(), defined.end(), true) >= 2) {
    // The message names the whole group, not just the fields that were set, since names and
    // defined are never matched up by position.
    p.Addf(path, "only one of these fields can be specified: {}", fmt::join(names, ", "));
  }
  return p;
}

Problems requireOneOf(const Path& path, std::initializer_list<std::string_view> names,
                      std::initializer_list<bool> defined) {
  Problems p;
  // Several set fields pass here; only a count of 0 fails, which includes an empty list.
  if (std::count(defined.begin(), defined.end(), true) == 0) {
    p.Addf(path, "at least one of these fields must be specified: {}", fmt::join(names, ", "));
  }
  return p;
}

}  // namespace pivra::config
