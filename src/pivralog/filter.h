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
// A filter from a client that may be hostile is built with a budget
// (FilterBuild): each pattern gets a memory limit of its own, and the
// limits of all of a filter's patterns add up to at most the budget. The
// pattern library's compile time grows with the program it builds, so the
// budget bounds the time too; and a FilterBuild compiles once per Step, so
// that a caller on an event loop can let other work run between.
//
// Thread-safety: a FilterFunc holds no state between lines and may be called
// from any number of threads at once; copies share their compiled patterns.
// A FilterBuild belongs to one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pivralog/level.h"
#include "x/error.h"

namespace pivra::pivralog {

// True when the line (a JSON object, trailing newline allowed) is wanted.
using FilterFunc = std::function<bool(std::string_view line)>;

// Compiles a filter text; the empty text accepts every line.
std::expected<FilterFunc, Error> FilterFromJSON(std::string_view text);

// What building one filter may take.
struct FilterBudget {
  // The memory limits of all the filter's patterns together, in bytes.
  size_t memory = 0;
  // The most one pattern may take. A pattern is first compiled with a
  // small limit, and again with four times as much while it needs more
  // (for its program, and for its matcher's cache to hold its states).
  size_t perPattern = 1 << 20;
};

// The first limit a pattern is compiled with.
inline constexpr size_t kFirstPatternLimit = 32 << 10;

// A filter text compiled within a budget, a compile of a pattern per Step. A pattern
// that needs more than it may have fails the whole filter: "pattern needs
// more than N bytes of memory" (N the limit of one pattern), or "patterns
// need more than N bytes of memory in all" (N the budget) when the patterns
// before it took the rest. Errors otherwise as FilterFromJSON's, the first
// in the text winning.
class FilterBuild {
 public:
  FilterBuild(std::string_view text, FilterBudget budget);
  ~FilterBuild();
  FilterBuild(FilterBuild&&) noexcept;
  FilterBuild& operator=(FilterBuild&&) noexcept;

  // Compiles the next pattern, or tries it again with more memory; false
  // once the filter is built or failed.
  bool Step();
  // The filter, or why there is none; once Step has returned false.
  std::expected<FilterFunc, Error> Result();
  // The memory limits of the patterns compiled so far, added up: what the
  // built filter may come to hold.
  size_t Charged() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
