/*
 * Reads configuration texts in stages: decode the YAML, read it into records, validate them, and
 * stop after the first stage that leaves an error. Init runs them over the whole file and stores
 * its static half. Parse then picks its route from that stored state: a whole file again, compared
 * with the stored half, or a pipeline text checked against the stored flags. Init must therefore
 * come first.
 */
#include "domain/config/parse.h"

#include "domain/config/env_expand.h"
#include "domain/config/invalid_config.h"
#include "domain/config/pipeline_reader.h"
#include "domain/config/yaml/reader.h"

namespace pivra::config {

namespace {

bool hasError(const Problems& problems) {
  for (const Problem& p : problems) {
    if (!p.informational) return true;
  }
  return false;
}

// Decodes and reads a text with `unmarshal` at the empty path. A text that
// does not decode into a mapping (a top-level list included) fails with the
// YAML reader's error. Its expanded texts share one budget, however often
// aliases repeat them.
template <class T, class Reader>
std::pair<Result<T>, Error> readText(std::string_view text, Reader unmarshal) {
  auto [doc, err] = ParseYAMLMapping(text);
  if (err) return {Result<T>{}, err};
  // Declared after decoding and alive until the reader returns, so it spans the reading of one
  // text.
  ScopedExpansionBudget budget;
  return {unmarshal(doc, Path{}), Error{}};
}

// Steps shared by Init and a local Parse: read, refuse on reading errors,
// validate, refuse on validation errors.
std::pair<ParsedConfig, Error> readConfig(std::string_view text, const ReadConfigOptions& options) {
  auto [read, err] = readText<Config>(text, UnmarshalConfig);
  if (err) return {ParsedConfig{}, err};
  Problems problems = std::move(read.problems);
  // Validation runs only on values read without errors, so its rules never meet the empty union a
  // reader leaves for a refused type.
  if (hasError(problems)) return {ParsedConfig{}, ErrInvalidConfig::New(std::move(problems))};
  // Appending keeps reading warnings ahead of validation problems; if validation fails, the error
  // carries both.
  problems.Concat(ValidateConfig(options, read.value));
  if (hasError(problems)) return {ParsedConfig{}, ErrInvalidConfig::New(std::move(problems))};
  return {ParsedConfig{std::move(read.value), std::move(problems)}, Error{}};
}

}  // namespace

std::pair<ParsedConfig, Error> Context::Init(std::string_view text) {
  auto [parsed, err] = readConfig(text, options_);
  if (err) return {ParsedConfig{}, err};
  // Set only after success, and copied before parsed is moved into the result.
  static_ = parsed.config.staticConfig;
  isManaged_ = ReceivesRemoteConfig(static_);
  return {std::move(parsed), Error{}};
}

std::pair<ParsedPipeline, Error> Context::Parse(std::string_view text) const {
  return isManaged_ ? parseRemote(text) : parseLocal(text);
}

std::pair<ParsedPipeline, Error> Context::parseLocal(std::string_view text) const {
  auto [parsed, err] = readConfig(text, options_);
  if (err) return {ParsedPipeline{}, err};
  ParsedPipeline out;
  // static_ is still the half Init stored, so a changed key is reported on each re-read for as
  // long as the file differs.
  out.restartKeys = StaticKeysNeedingRestart(static_, parsed.config.staticConfig);
  out.pipelineConfig = std::move(parsed.config.pipelineConfig);
  out.warnings = std::move(parsed.warnings);
  return {std::move(out), Error{}};
}

std::pair<ParsedPipeline, Error> Context::parseRemote(std::string_view text) const {
  auto [read, err] = readText<PipelineConfig>(text, UnmarshalPipelineConfig);
  if (err) return {ParsedPipeline{}, err};
  Problems problems = std::move(read.problems);
  if (hasError(problems)) return {ParsedPipeline{}, ErrInvalidConfig::New(std::move(problems))};
  problems.Concat(ValidatePipelineConfig(read.value, options_, static_.flags, true));
  if (hasError(problems)) return {ParsedPipeline{}, ErrInvalidConfig::New(std::move(problems))};
  ParsedPipeline out;
  out.pipelineConfig = std::move(read.value);
  out.warnings = std::move(problems);
  return {std::move(out), Error{}};
}

Context NewConfigContext(ReadConfigOptions options) { return Context(options); }

// An empty union answers an empty mode text, which is not "full", so it counts as unmanaged.
bool ReceivesRemoteConfig(const FleetManagement& fleetManagement) {
  return fleetManagement.FleetManagementMode() == FleetManagementFull::kType;
}

bool ReceivesRemoteConfig(const StaticConfig& config) { return ReceivesRemoteConfig(config.fleetManagement); }

std::vector<std::string> StaticKeysNeedingRestart(const StaticConfig& running, const StaticConfig& read) {
  // Each value is compared whole and gives at most one key: a changed proxy and label under
  // fleetManagement plus a new logLevel yield {"fleetManagement", "logLevel"}.
  std::vector<std::string> keys;
  if (running.fleetManagement != read.fleetManagement) keys.emplace_back("fleetManagement");
  if (running.logLevel != read.logLevel) keys.emplace_back("logLevel");
  if (running.dataDirectory != read.dataDirectory) keys.emplace_back("dataDirectory");
  if (running.experimental != read.experimental) keys.emplace_back("experimental");
  if (running.api != read.api) keys.emplace_back("api");
  return keys;
}

}  // namespace pivra::config
