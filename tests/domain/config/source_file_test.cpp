// The file, journal, command and internal source records: every problem their
// keys can report, at its path, and the values read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/env_expand.h"
#include "source_testing.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadSourceText;

// Checks the records of the file, cmd, journald and internal sources by passing one-line YAML
// mappings to ReadSourceText. Tables of faulty snippets pin the exact problem texts and their
// order, and separate snippets check the values stored. Two tests replace the environment lookup,
// since file patterns have variables expanded while the command source keeps its texts as written.
// Some combinations pass here on purpose, because they are judged after reading.
struct ProblemCase {
  std::string text;
  std::vector<std::string> problems;
};


// include takes either a list or a single text, and a single value is treated as a list of one, so
// "include: 5" is reported at include.0. excludeExtensions has no such short form and refuses a
// lone "zip" outright. A null include gives two problems, the missing value and then the empty
// list it leaves. The rule on the multi-line keys spans several fields and is therefore reported
// at the source itself, after the faults of single keys.
TEST(SourceFileKeys, Problems) {
  // The accepted names as the message prints them. They are matched with case, so "utf-8" is
  // refused.
  const std::string encodings = "[UTF-8 UTF-16BE UTF-16LE]";
  ProblemCase cases[] = {
      {"{type: file, sink: out}", {"sources.s.include: missing key (Error)"}},
      {"{type: file, sink: out, include: []}", {"sources.s.include: array must contain at least 1 elements (Error)"}},
      {"{type: file, sink: out, include: }",
       {"sources.s.include: missing value for required field (Error)",
        "sources.s.include: array must contain at least 1 elements (Error)"}},
      {"{type: file, sink: out, include: [a, 5]}", {"sources.s.include.1: invalid type int, wanted string (Error)"}},
      {"{type: file, sink: out, include: 5}", {"sources.s.include.0: invalid type int, wanted string (Error)"}},
      {"{type: file, sink: out, include: a, exclude: }",
       {"sources.s.exclude: missing value for required field (Error)"}},
      {"{type: file, sink: out, include: a, exclude: [{x: 1}]}",
       {"sources.s.exclude.0: invalid type map[interface {}]interface {}, wanted string (Error)"}},
      {"{type: file, sink: out, include: a, fingerprintBytes: '4096', inactivityTimeout: 1.5}",
       {"sources.s.fingerprintBytes: invalid type string, wanted int (Error)",
        "sources.s.inactivityTimeout: invalid type float64, wanted int (Error)"}},
      {"{type: file, sink: out, include: a, excludeExtensions: zip}",
       {"sources.s.excludeExtensions: invalid type string, wanted array (Error)"}},
      {"{type: file, sink: out, include: a, encoding: utf-8}",
       {"sources.s.encoding: invalid value \"utf-8\", must be one of: " + encodings + " (Error)"}},
      {"{type: file, sink: out, include: a, encoding: 8}",
       {"sources.s.encoding: invalid type int, wanted string (Error)"}},
      {"{type: file, sink: out, include: a, multiLineBeginsWith: 1}",
       {"sources.s.multiLineBeginsWith: invalid type int, wanted string (Error)"}},
      // A present key counts for the rule also when its value is faulty.
      {"{type: file, sink: out, include: a, multiLineContinuesWith: , multiLineEndsWith: x}",
       {"sources.s.multiLineContinuesWith: missing value for required field (Error)",
        "sources.s: only one of these fields can be specified: multiLineBeginsWith, multiLineContinuesWith, "
        "multiLineEndsWith (Error)"}},
      {"{type: file, sink: out, include: a, mode: tcp}", {"sources.s.mode: invalid field (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSourceText(c.text).problems, c.problems);
  }
}

// Covers expansion in both pattern lists and numbers kept as written: -1 and 0 are stored, so
// neither is taken for an absent key or refused for its range.
TEST(SourceFileKeys, ValuesRead) {
  // Only LOGS is known, so $UNSET in the text below shows what an unset variable gives.
  ScopedEnvLookup env([](std::string_view name) -> std::optional<std::string> {
    if (name == "LOGS") return "/var/log";
    return std::nullopt;
  });
  auto [source, problems] = ReadSourceText(
      "{type: file, sink: out, include: '${LOGS}/a.log', exclude: ['$LOGS/old', '$UNSET/x', '$LOGS$'], "
      "fingerprintBytes: -1, inactivityTimeout: 0, excludeExtensions: [], multiLineEndsWith: '[', "
      "encoding: UTF-16LE}");
  EXPECT_THAT(problems, IsEmpty());
  const auto& f = source.Get<SourceFile>();
  EXPECT_THAT(f.include, ElementsAre("/var/log/a.log"));
  // '$UNSET/x' loses its variable and becomes "/x", which is a different absolute path and raises
  // no problem. In '$LOGS$' the variable is replaced, while the last dollar sign has no name after
  // it and stays.
  EXPECT_EQ(f.exclude, optional::Some(std::vector<std::string>{"/var/log/old", "/x", "/var/log$"}));
  EXPECT_EQ(f.fingerprintBytes, -1);
  EXPECT_EQ(f.inactivityTimeout, 0);
  EXPECT_THAT(f.excludeExtensions, IsEmpty());
  EXPECT_EQ(f.multiLineEndsWith, optional::Some("["));  // compiled only when the pipeline is set up
  EXPECT_EQ(f.encoding, optional::Some(FileEncoding("UTF-16LE")));

  // One text is the list of that one pattern.
  auto list = ReadSourceText("{type: file, sink: out, include: ['${LOGS}/a.log']}");
  EXPECT_EQ(list.source.Get<SourceFile>().include, f.include);
}

// args must be a real list: a lone "-l" is refused, unlike include of the file source. For the env
// text {A: 1, 2: x, A: y} the bad value is reported at env.A, the non-text key 2 at env, and the
// repeated A at env, in that order.
TEST(SourceCmdKeys, Problems) {
  ProblemCase cases[] = {
      {"{type: cmd, sink: out}", {"sources.s.cmd: missing key (Error)", "sources.s.mode: missing key (Error)"}},
      {"{type: cmd, sink: out, cmd: [ls], mode: Streaming}",
       {"sources.s.cmd: invalid type []interface {}, wanted string (Error)",
        "sources.s.mode: invalid value \"Streaming\", must be one of: [streaming scheduled] (Error)"}},
      {"{type: cmd, sink: out, cmd: ls, mode: scheduled, args: -l}",
       {"sources.s.args: invalid type string, wanted array (Error)"}},
      {"{type: cmd, sink: out, cmd: ls, mode: scheduled, args: [-n, 5]}",
       {"sources.s.args.1: invalid type int, wanted string (Error)"}},
      {"{type: cmd, sink: out, cmd: ls, mode: scheduled, workingDir: , interval: '5'}",
       {"sources.s.workingDir: missing value for required field (Error)",
        "sources.s.interval: invalid type string, wanted int (Error)"}},
      {"{type: cmd, sink: out, cmd: ls, mode: scheduled, env: [A=1]}",
       {"sources.s.env: invalid type []interface {}, wanted map (Error)"}},
      {"{type: cmd, sink: out, cmd: ls, mode: scheduled, env: {A: 1, 2: x, A: y}}",
       {"sources.s.env.A: invalid type int, wanted string (Error)",
        "sources.s.env: invalid type int, wanted string (Error)", "sources.s.env: duplicate field \"A\" (Error)"}},
      {"{type: cmd, sink: out, cmd: ls, mode: scheduled, outputMode: consolidate}",
       {"sources.s.outputMode: invalid value \"consolidate\", must be one of: [streaming consolidateOutput] "
        "(Error)"}},
      // The rule between mode and outputMode belongs to the pipeline validation.
      {"{type: cmd, sink: out, cmd: ls, mode: streaming, outputMode: consolidateOutput}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSourceText(c.text).problems, c.problems);
  }
}

TEST(SourceCmdKeys, EnvironmentValuesStayAsWritten) {
  // Answers every name with the same word, so an expansion anywhere in this source would show up
  // as "expanded" in the checks below.
  ScopedEnvLookup env([](std::string_view) -> std::optional<std::string> { return "expanded"; });
  auto [source, problems] = ReadSourceText(
      "{type: cmd, sink: out, cmd: '$X', args: ['$X', '10'], workingDir: /tmp, interval: 5, mode: scheduled, "
      "env: {PATH: '$PATH:/bin', EMPTY: ''}}");
  EXPECT_THAT(problems, IsEmpty());
  const auto& c = source.Get<SourceCmd>();
  EXPECT_EQ(c.cmd, "$X");
  // '10' is quoted in the snippet because a bare 10 would be an int, which args refuses, as with
  // [-n, 5] in the table above.
  EXPECT_THAT(c.args, ElementsAre("$X", "10"));
  EXPECT_EQ(c.workingDir, "/tmp");
  EXPECT_EQ(c.interval, 5);
  // An empty value is kept as an entry and not dropped. The order of the entries does not matter,
  // since std::map sorts by key.
  EXPECT_EQ(c.env, optional::Some(std::map<std::string, std::string>{{"EMPTY", ""}, {"PATH", "$PATH:/bin"}}));
  EXPECT_EQ(c.outputMode, "streaming");
}

// The unit lists follow the strict form: includeUnits refuses a single text. The quoted 'yes' is
// text and so not a bool, while the same word without quotes is accepted further down. For the
// internal source, from is required and priority is matched with case.
TEST(SourceJournaldAndInternalKeys, Problems) {
  ProblemCase cases[] = {
      {"{type: journald, sink: out, directory: 1, includeUnits: a.service, excludeUnits: [1], currentBootOnly: "
       "'yes'}",
       {"sources.s.directory: invalid type int, wanted string (Error)",
        "sources.s.includeUnits: invalid type string, wanted array (Error)",
        "sources.s.excludeUnits.0: invalid type int, wanted string (Error)",
        "sources.s.currentBootOnly: invalid type string, wanted bool (Error)"}},
      // Both unit lists pass here; the journal source refuses them when it starts.
      {"{type: journald, sink: out, includeUnits: [a], excludeUnits: [b]}", {}},
      {"{type: internal, sink: out}", {"sources.s.from: missing key (Error)"}},
      {"{type: internal, sink: out, from: loop, priority: Primary}",
       {"sources.s.priority: invalid value \"Primary\", must be one of: [primary secondary] (Error)"}},
      {"{type: internal, sink: out, from: loop, include: a}", {"sources.s.include: invalid field (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSourceText(c.text).problems, c.problems);
  }

  auto j = ReadSourceText("{type: journald, sink: out, directory: /j, includeUnits: [], currentBootOnly: yes}");
  EXPECT_THAT(j.problems, IsEmpty());
  const auto& journald = j.source.Get<SourceJournald>();
  EXPECT_EQ(journald.directory, optional::Some("/j"));
  // A written empty list is defined, and the next line shows that a list left out is not. Code
  // that reads these fields can tell the two apart and has to handle both.
  EXPECT_EQ(journald.includeUnits, optional::Some(std::vector<std::string>{}));
  EXPECT_FALSE(journald.excludeUnits.IsDefined());
  // Unquoted yes is a boolean in YAML 1.1, so it arrives here as true.
  EXPECT_TRUE(journald.currentBootOnly);

  auto i = ReadSourceText("{type: internal, sink: out, from: loop, priority: secondary}");
  EXPECT_EQ(i.source.Get<SourceInternal>().priority, "secondary");
}

}  // namespace
}  // namespace pivra::config
