// YAML texts that try to make a reader spend time or memory, shared by the
// reader's tests and its benchmark.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pivra::testing {

// Ten lists of ten, each level aliasing the one before: 10^9 nodes expanded.
inline std::string BillionLaughs() {
  std::string t = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    t += fmt::format("{}: &{} [{}", c, c, prev);
    for (int i = 1; i < 10; ++i) t += ", " + prev;
    t += "]\n";
  }
  return t;
}

// "[[[…]]]": flow lists nested `levels` deep.
inline std::string NestedFlow(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// "- - - x": block lists nested on one line.
inline std::string NestedBlock(size_t levels) {
  std::string t;
  for (size_t i = 0; i < levels; ++i) t += "- ";
  return t + "x\n";
}

// A pipeline whose file source includes one anchored pattern `copies` times
// (written once, then by alias); the pattern is `refs` references to the
// variable `var`, so it expands to `refs` times that variable's value.
inline std::string AliasedReferences(std::string_view var, size_t refs, size_t copies) {
  std::string pattern;
  for (size_t i = 0; i < refs; ++i) pattern += fmt::format("${{{}}}", var);
  std::string t = fmt::format("sources:\n  f:\n    type: file\n    sink: s\n    include:\n      - &p \"{}\"\n", pattern);
  for (size_t i = 1; i < copies; ++i) t += "      - *p\n";
  return t + "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n";
}

}  // namespace pivra::testing
