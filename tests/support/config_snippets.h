// Configuration records built from short YAML snippets through the real
// readers, for tests that need a Source, Sink, Transform, PipelineConfig or
// Config without spelling out every defaulted field:
//
//   Source s = SourceFromYAML("type: file\ninclude: [/x]\nsink: s");
//
// A snippet that does not decode, or whose reading reports an error problem,
// fails the calling test (at the caller's line) with the problems' text and
// gives the value as far as it was read. Warnings are allowed; nothing is
// validated across records (ValidateConfig is the caller's business).
//
// Thread-safety: call from the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <string_view>

#include "domain/config/defaults.h"
#include "domain/config/path.h"
#include "domain/config/pipeline_reader.h"
#include "domain/config/sink_readers.h"
#include "domain/config/source_readers.h"
#include "domain/config/transform_readers.h"
#include "domain/config/yaml/reader.h"

namespace pivra::config::testing {

namespace snippets_internal {

template <class T, class Reader>
T FromYAML(std::string_view text, Reader read, const Path& path, const std::source_location& at) {
  InitDefaults();  // the readers fall back to defaults computed once
  auto [doc, err] = ParseYAML(text);
  if (err) {
    ADD_FAILURE_AT(at.file_name(), at.line()) << "snippet does not decode: " << err.Message() << "\n" << text;
    return T{};
  }
  Result<T> r = read(doc, path);
  const Problems errors = r.problems.NotInformational();
  if (!errors.empty()) {
    ADD_FAILURE_AT(at.file_name(), at.line()) << "snippet has problems:\n" << errors.String() << "in:\n" << text;
  }
  return std::move(r.value);
}

}  // namespace snippets_internal

// One source, read as the source named "s" (problems at "sources.s...").
inline Source SourceFromYAML(std::string_view text, std::source_location at = std::source_location::current()) {
  return snippets_internal::FromYAML<Source>(text, UnmarshalSource, Path({"sources", "s"}), at);
}

// One sink, read as the sink named "s" (problems at "sinks.s...").
inline Sink SinkFromYAML(std::string_view text, std::source_location at = std::source_location::current()) {
  return snippets_internal::FromYAML<Sink>(text, UnmarshalSink, Path({"sinks", "s"}), at);
}

// One transform, read as the first transform of source "s".
inline Transform TransformFromYAML(std::string_view text,
                                   std::source_location at = std::source_location::current()) {
  return snippets_internal::FromYAML<Transform>(text, UnmarshalTransform, Path({"sources", "s", "transforms", "0"}),
                                                at);
}

// A pipeline text as fleet management delivers it: sources, sinks, settings.
inline PipelineConfig PipelineFromYAML(std::string_view text,
                                       std::source_location at = std::source_location::current()) {
  return snippets_internal::FromYAML<PipelineConfig>(text, UnmarshalPipelineConfig, Path{}, at);
}

// A whole configuration file.
inline Config ConfigFromYAML(std::string_view text, std::source_location at = std::source_location::current()) {
  return snippets_internal::FromYAML<Config>(text, UnmarshalConfig, Path{}, at);
}

}  // namespace pivra::config::testing
