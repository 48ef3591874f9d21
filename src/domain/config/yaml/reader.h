// The YAML 1.1 reader: one configuration text to one YAMLValue tree.
//
// The text must hold at most one document; a second one is an error rather
// than silently ignored. No document at all (an empty text, only comments)
// reads as an empty mapping. Plain scalars are resolved by YAML 1.1 rules
// (resolve.h); quoted, literal and folded scalars are text. The explicit tags
// !!str, !!int, !!float, !!bool, !!null, !!map and !!seq are honoured, the
// non-specific "!" makes a scalar text, and any other tag is an error, as is a
// value its tag cannot read. Mappings keep their items in document order,
// repeated and non-text keys included.
//
// Merge keys: a plain "<<" key whose value is a mapping or a list of mappings
// puts those mappings' items where the "<<" item stands. A key written in the
// mapping itself wins over a merged one wherever it stands, and among the
// merged mappings the first one that has a key wins; the "<<" item itself is
// not kept. A merge never adds a repeated key; keys written twice in the
// mapping itself stay repeated.
//
// Anchors may be redefined; an alias names the latest definition before it.
// Limits against hostile texts (YAMLLimits): the text size, the nesting depth
// (and, tighter, that of flow collections), the number of nodes with every
// alias expanded and the scalar text that aliases repeat, so that neither this reader nor a reader walking the tree
// can be made to do unbounded work. The tree is built and released without
// recursion.
//
// Errors read "yaml: line L, column C: <problem>"; problems found by libyaml
// use its own words.
//
// Thread-safety: reentrant; calls share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "domain/config/yaml/value.h"
#include "x/error.h"

namespace pivra::config {

struct YAMLLimits {
  // Longest text read, in bytes (8 MiB: ten times a configuration of 2,000
  // sources). libyaml scans about 50 bytes a microsecond, so no text it is
  // given keeps the reader busy for long.
  size_t max_text_bytes = size_t{8} << 20;
  // Deepest nesting of lists and mappings, aliases expanded.
  size_t max_depth = 10'000;
  // Deepest nesting of flow collections ([...] and {...}) as written. For
  // every token libyaml's scanner does work in proportion to the open flow
  // levels, so deep flow nesting multiplies the cost of all it holds (10,000
  // levels alone take about 0.3 s to scan); block nesting costs no such thing.
  size_t max_flow_depth = 64;
  // Most nodes (scalars, lists, mappings; keys count) in the document with
  // every alias expanded as often as it is used: a "billion laughs" fails
  // after about this much work while the tree itself stays small.
  uint64_t max_nodes = 1'000'000;
  // Most bytes of scalar text (keys count) that aliases repeat, each alias
  // counting all the text under the node it names: a few long scalars
  // aliased often stay within the node cap, yet a reader that copies each
  // use would hold gigabytes.
  uint64_t max_repeated_text_bytes = uint64_t{8} << 20;
};

// The document's top-level value; no document gives an empty mapping.
std::pair<YAMLValue, Error> ParseYAML(std::string_view text, const YAMLLimits& limits = {});

// The top level as a mapping: no document or a null document gives an empty
// mapping, any other kind than a mapping is an error.
std::pair<YAMLValue, Error> ParseYAMLMapping(std::string_view text, const YAMLLimits& limits = {});

}  // namespace pivra::config
