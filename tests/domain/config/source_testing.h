// Reading one source, or the whole `sources` mapping, from YAML text for the
// source reader tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/source_readers.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config::testing {

struct ReadSources {
  std::map<std::string, Source> sources;
  std::vector<std::string> problems;
};

// `text` is the value of `sources`, read at the path "sources".
inline ReadSources ReadSourcesText(std::string_view text) {
  auto [sources, problems] = UnmarshalSources(Doc(text), Path({"sources"}));
  return {std::move(sources), Lines(problems)};
}

struct ReadOne {
  Source source;
  std::vector<std::string> problems;
};

// `body` is one source written in flow style; it is read under the name "s",
// so its problems stand at "sources.s...".
inline ReadOne ReadSourceText(std::string_view body) {
  ReadSources r = ReadSourcesText("s: " + std::string(body));
  auto it = r.sources.find("s");
  EXPECT_NE(it, r.sources.end());
  return {it == r.sources.end() ? Source() : it->second, std::move(r.problems)};
}

}  // namespace pivra::config::testing
