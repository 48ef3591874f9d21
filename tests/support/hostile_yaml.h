// YAML texts that try to make a reader spend time or memory, shared by the
// reader's tests and its benchmark.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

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

}  // namespace pivra::testing
