// The file, journal, command and internal source records.
#include <utility>

#include "domain/config/collections.h"
#include "domain/config/env_expand.h"
#include "domain/config/keys.h"
#include "domain/config/rules.h"
#include "domain/config/scalars.h"
#include "domain/config/source_defaults.h"
#include "domain/config/source_readers.h"

namespace pivra::config {

namespace {

// include and exclude patterns: one text or a list, references expanded.
auto IncludePatterns() {
  // An empty list is refused here, whereas the exclude patterns below may be empty, because
  // excluding nothing is a usable setting.
  return WithRules(ElementOrArrayUnmarshaller(ExpandedStringUnmarshaller), MinimumElements(1));
}
auto ExcludePatterns() { return ElementOrArrayUnmarshaller(ExpandedStringUnmarshaller); }

}  // namespace

// Also reads the built-in list of extensions, so it must work without the leaf defaults. Entries
// are taken as written, without expansion.
Result<std::vector<std::string>> UnmarshalFileExtensions(const YAMLValue& v, const Path& path) {
  static const auto extensions = UnmarshalArray(StringUnmarshaller);
  return extensions(v, path);
}

Result<std::vector<std::string>> UnmarshalCmdArgs(const YAMLValue& v, const Path& path) {
  static const auto args = UnmarshalArray(StringUnmarshaller);
  return args(v, path);
}

// Accepts exactly these two spellings. The built-in default "streaming" is read through here as
// well, so removing that value from the list would stop the process at start-up.
Result<CmdOutputMode> UnmarshalCmdOutputMode(const YAMLValue& v, const Path& path) {
  static const auto modes =
      unmarshalEnumeration<CmdOutputMode>({CmdOutputMode("streaming"), CmdOutputMode("consolidateOutput")});
  return modes(v, path);
}

// The default "primary" has to remain in this list for the same reason as the output mode's
// default above.
Result<InternalPriority> UnmarshalInternalPriority(const YAMLValue& v, const Path& path) {
  static const auto priorities =
      unmarshalEnumeration<InternalPriority>({InternalPriority("primary"), InternalPriority("secondary")});
  return priorities(v, path);
}

// Reads the keys of a file source and then applies one rule across several of them: the three
// multi-line keys exclude each other. That rule needs the finished record, so it cannot be
// attached to a single key's reader.
Result<SourceFile> unmarshalSourceFile(UnmarshalMapState& state, CommonSource common) {
  static const auto include = IncludePatterns();
  static const auto exclude = ExcludePatterns();
  static const auto encodings = unmarshalEnumeration<FileEncoding>(
      {FileEncoding("UTF-8"), FileEncoding("UTF-16BE"), FileEncoding("UTF-16LE")});
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  SourceFile r;
  r.common = std::move(common);
  state.Unmarshal(UnmarshalKey("include", r.include, include), UnmarshalOptionalKey("exclude", r.exclude, exclude),
                  UnmarshalDefaultKey("fingerprintBytes", r.fingerprintBytes, IntUnmarshaller<int64_t>,
                                      d.fingerprintBytes),
                  UnmarshalOptionalKey("multiLineBeginsWith", r.multiLineBeginsWith, StringUnmarshaller),
                  UnmarshalOptionalKey("multiLineContinuesWith", r.multiLineContinuesWith, StringUnmarshaller),
                  UnmarshalOptionalKey("multiLineEndsWith", r.multiLineEndsWith, StringUnmarshaller),
                  UnmarshalDefaultKey("excludeExtensions", r.excludeExtensions, UnmarshalFileExtensions,
                                      d.excludeExtensions),
                  UnmarshalDefaultKey("inactivityTimeout", r.inactivityTimeout, IntUnmarshaller<int64_t>,
                                      d.inactivityTimeout),
                  UnmarshalOptionalKey("encoding", r.encoding, encodings));
  // Finalize runs first, so problems with single keys come ahead of the one about the combination.
  // The record is moved out only afterwards, because the rule still looks at its optional fields.
  Problems problems = state.Finalize();
  // Names and flags are matched by position, so both lists must keep the same order. With
  // `multiLineBeginsWith` and `multiLineEndsWith` set, the flags are {true, false, true} and the
  // problem is reported at the source's own path, not at either key.
  problems.Concat(mutuallyExclusiveFields(state.path(),
                                          {"multiLineBeginsWith", "multiLineContinuesWith", "multiLineEndsWith"},
                                          {r.multiLineBeginsWith.IsDefined(), r.multiLineContinuesWith.IsDefined(),
                                           r.multiLineEndsWith.IsDefined()}));
  return {std::move(r), std::move(problems)};
}

// `directory` and both unit lists are optional without a default, so an absent key stays
// distinguishable from an empty list. Only `currentBootOnly` is filled in, with false.
Result<SourceJournald> unmarshalSourceJournald(UnmarshalMapState& state, CommonSource common) {
  static const auto units = UnmarshalArray(StringUnmarshaller);
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  SourceJournald r;
  r.common = std::move(common);
  state.Unmarshal(UnmarshalOptionalKey("directory", r.directory, StringUnmarshaller),
                  UnmarshalOptionalKey("includeUnits", r.includeUnits, units),
                  UnmarshalOptionalKey("excludeUnits", r.excludeUnits, units),
                  UnmarshalDefaultKey("currentBootOnly", r.currentBootOnly, BoolUnmarshaller, d.currentBootOnly));
  return {std::move(r), state.Finalize()};
}

Result<SourceCmd> unmarshalSourceCmd(UnmarshalMapState& state, CommonSource common) {
  // `mode` is required and has no built-in default, so its reader can stay local to this function;
  // `outputMode` has a default and therefore a named reader that source_defaults.cpp can call too.
  static const auto modes = unmarshalEnumeration<CmdMode>({CmdMode("streaming"), CmdMode("scheduled")});
  // Values are kept as written: the command source expands them each time
  // it starts the program.
  static const auto env = MapUnmarshaller(StringUnmarshaller, StringUnmarshaller);
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  SourceCmd r;
  r.common = std::move(common);
  // No key depends on the value of another here: `interval` is filled with 60 even when `mode` is
  // "streaming". `cmd`, `args` and `workingDir` are taken as written, like the values of `env`.
  state.Unmarshal(UnmarshalKey("cmd", r.cmd, StringUnmarshaller),
                  UnmarshalDefaultKey("args", r.args, UnmarshalCmdArgs, d.cmdArgs),
                  UnmarshalDefaultKey("workingDir", r.workingDir, StringUnmarshaller, d.cmdWorkingDir),
                  UnmarshalDefaultKey("interval", r.interval, IntUnmarshaller<int64_t>, d.cmdInterval),
                  UnmarshalKey("mode", r.mode, modes), UnmarshalOptionalKey("env", r.env, env),
                  UnmarshalDefaultKey("outputMode", r.outputMode, UnmarshalCmdOutputMode, d.cmdOutputMode));
  return {std::move(r), state.Finalize()};
}

// `from` is required and read as plain text; nothing here checks that it names anything that
// exists. An absent `priority` becomes "primary".
Result<SourceInternal> unmarshalSourceInternal(UnmarshalMapState& state, CommonSource common) {
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  SourceInternal r;
  r.common = std::move(common);
  state.Unmarshal(UnmarshalKey("from", r.from, StringUnmarshaller),
                  UnmarshalDefaultKey("priority", r.priority, UnmarshalInternalPriority, d.internalPriority));
  return {std::move(r), state.Finalize()};
}

}  // namespace pivra::config
