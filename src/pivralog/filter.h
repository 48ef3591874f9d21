// The log filter language: which of the agent's own log lines a reader wants.
//
// A filter text is empty (every line) or one JSON expression:
//   ["or", e...]  ["and", e...]  ["not", e]  ["level", name]
//   ["fieldRegex", field, pattern]
// compiled once into a FilterFunc that is then asked about each line. Lines
// are read lazily: "level" and "fieldRegex" look up their one top-level key
// per call, with no full decode; a line that is not JSON has no level (none)
// and only empty field values.
//
// Invalid UTF-8 inside a filter's strings is not an error: every byte that
// does not start a valid sequence becomes U+FFFD, as Go's JSON decoder reads
// it, so a filter means the same here as wherever else it was written.
// Filters nested more than 1000 levels deep fail with "exceeded max depth".
//
// Thread-safety: a FilterFunc holds no state between lines and may be called
// from any number of threads at once; copies share their compiled patterns.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "pivralog/level.h"
#include "x/error.h"

namespace pivra::pivralog {

// True when the line (a JSON object, trailing newline allowed) is wanted.
using FilterFunc = std::function<bool(std::string_view line)>;

// Compiles a filter text; the empty text accepts every line.
std::expected<FilterFunc, Error> FilterFromJSON(std::string_view text);

// Any filter true, left to right; no filters: always true.
FilterFunc OrFilter(std::vector<FilterFunc> filters);
// Every filter true, left to right; no filters: always true.
FilterFunc AndFilter(std::vector<FilterFunc> filters);
FilterFunc NotFilter(FilterFunc f);
// Lines whose level is at least `level`; a line without a readable level
// counts as none.
FilterFunc FilterLevel(Level level);
// Lines whose top-level string `field` has a match of `pattern` (RE2,
// unanchored); a missing or non-string field is the empty text. Fails with
// the pattern's compile error.
std::expected<FilterFunc, Error> FilterFieldRegex(std::string_view field, std::string_view pattern);

}  // namespace pivra::pivralog
