// The parse context: turns configuration texts into validated records.
//
// At start the caller builds a Context with its command-line switches and
// hands it the whole file once (Init): the file is decoded, read, checked and
// validated, and the context keeps its static half and whether fleet
// management delivers the pipelines (mode "full"). Every later text (the
// file re-read, or a pipeline text from fleet management) goes through Parse,
// which reads it the way that first file decided and returns only its
// pipeline half:
//
//   managed    a delivered text (only sources, sinks, settings), validated
//              with the stored file's flags as a remote text
//   otherwise  a whole file, validated with its own flags; its static half
//              is read and checked but not applied: the keys that differ from
//              the running one come back in restartKeys for the caller to
//              report, since they take effect only after a restart
//
// Failures are values: the YAML reader's error unchanged, or ErrInvalidConfig
// (invalid_config.h) carrying every problem, reading ones first. On success
// the informational problems come back as warnings, for the caller to log.
//
// Thread-safety: one task at a time per context (Init at start-up, Parse
// from the configuration loop). The records returned are plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/config/problem.h"
#include "domain/config/records.h"
#include "domain/config/validate.h"
#include "x/error.h"

namespace pivra::config {

struct ParsedConfig {
  Config config;
  Problems warnings;  // informational problems, in order
};

struct ParsedPipeline {
  PipelineConfig pipelineConfig;
  Problems warnings;  // informational problems, in order
  // Static keys of a re-read file that differ from the running ones
  // (StaticKeysNeedingRestart); always empty for a delivered text.
  std::vector<std::string> restartKeys;
};

class Context {
 public:
  // The zero context: no switches, unmanaged, empty static half.
  Context() = default;
  explicit Context(ReadConfigOptions options) : options_(options) {}

  // Reads a whole configuration file. Called once, before any Parse; on
  // success keeps its static half and sets isManaged. On failure the result
  // is empty and the context unchanged.
  std::pair<ParsedConfig, Error> Init(std::string_view text);

  // Reads a later text as described above. Never changes the context; on
  // failure the result is empty.
  std::pair<ParsedPipeline, Error> Parse(std::string_view text) const;

  const StaticConfig& staticConfig() const { return static_; }
  const ReadConfigOptions& options() const { return options_; }
  bool isManaged() const { return isManaged_; }

 private:
  std::pair<ParsedPipeline, Error> parseLocal(std::string_view text) const;
  std::pair<ParsedPipeline, Error> parseRemote(std::string_view text) const;

  StaticConfig static_;
  ReadConfigOptions options_;
  bool isManaged_ = false;
};

Context NewConfigContext(ReadConfigOptions options);

// True when fleet management delivers the pipelines (mode "full").
bool ReceivesRemoteConfig(const FleetManagement& fleetManagement);
bool ReceivesRemoteConfig(const StaticConfig& config);

// The top-level static keys whose values differ between the running
// configuration and a newly read one, in file order: "fleetManagement",
// "logLevel", "dataDirectory", "experimental", "api". `flags` is left out:
// each text is validated with its own flags.
std::vector<std::string> StaticKeysNeedingRestart(const StaticConfig& running, const StaticConfig& read);

}  // namespace pivra::config
