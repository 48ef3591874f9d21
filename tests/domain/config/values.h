// Short builders of decoded values and a printable form of problem lists for
// the configuration reader tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <string_view>

#include "domain/config/pipeline_reader.h"
#include "domain/config/problem.h"
#include "domain/config/yaml/reader.h"
#include "domain/config/yaml/value.h"

namespace pivra::config::testing {

inline YAMLValue Null() { return {}; }
inline YAMLValue S(std::string s) { return YAMLValue::String(std::move(s)); }
inline YAMLValue I(int64_t v) { return YAMLValue::Int(v); }
inline YAMLValue U(uint64_t v) { return YAMLValue::Uint(v); }
inline YAMLValue F(double v) { return YAMLValue::Float(v); }
inline YAMLValue B(bool v) { return YAMLValue::Bool(v); }
inline YAMLValue L(std::vector<YAMLValue> elements) { return YAMLValue::List(std::move(elements)); }
// A mapping with text keys, in the order given (repeats kept).
inline YAMLValue M(std::vector<std::pair<std::string, YAMLValue>> items) {
  std::vector<MappingItem> out;
  for (auto& [k, v] : items) out.push_back({S(k), std::move(v)});
  return YAMLValue::Map(std::move(out));
}
// A mapping with keys of any kind.
inline YAMLValue MK(std::vector<MappingItem> items) { return YAMLValue::Map(std::move(items)); }

// The document of a YAML text that must parse.
inline YAMLValue Doc(std::string_view text) {
  auto [doc, err] = ParseYAML(text);
  EXPECT_FALSE(err) << err.Message();
  return doc;
}

// The configuration of a YAML text that must read without problems.
inline Config ReadConfig(std::string_view text) {
  auto [config, problems] = UnmarshalConfig(Doc(text), Path{});
  EXPECT_TRUE(problems.empty()) << problems.String();
  return config;
}

// Each problem as Problem::String prints it, in order.
inline std::vector<std::string> Lines(const Problems& problems) {
  std::vector<std::string> out;
  for (const Problem& p : problems) out.push_back(p.String());
  return out;
}

}  // namespace pivra::config::testing
