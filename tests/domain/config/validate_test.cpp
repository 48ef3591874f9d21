// Cross-field rules, run on configurations read from text: each case gives
// the exact problems, in rule order.
#include "domain/config/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/pipeline_reader.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAreArray;
using testing::Lines;

const std::string kInsecure = "insecure configuration flag is enabled (Informational)";
const std::string kUnusedReceiveBuffer =
    "receiveBufferSize sizes the read buffer of a TCP connection; it has no effect in mode 'udp' (Informational)";

class ValidateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDefaults(); }

  // The text read as a file, which must read without problems.
  static Config Read(std::string_view text) { return testing::ReadConfig(text); }
};

struct Case {
  std::string name;
  std::string text;
  ReadConfigOptions options;
  std::vector<std::string> problems;
};

TEST_F(ValidateTest, FileRules) {
  const std::vector<Case> cases = {
      {"flags warn at their own names, not under flags",
       "flags: {allowInsecureHTTP: true, allowRemoteCMD: true}\n"
       "fleetManagement: {mode: full, url: 'http://fleet'}\n",
       {},
       {"allowInsecureHTTP: " + kInsecure, "allowRemoteCMD: " + kInsecure}},
      {"caller switches lift rules without warnings",
       "fleetManagement: {mode: full, url: 'http://fleet'}\n",
       {.AllowInsecureHTTP = true, .AllowRemoteCMD = true},
       {}},
      {"fleet url in mode full", "fleetManagement: {mode: full, url: 'http://fleet'}\n", {},
       {"fleetManagement.url: must begin with https:// (Error)"}},
      {"fleet url in mode legacy", "fleetManagement: {url: 'HTTPS://fleet', token: t}\n", {},
       {"fleetManagement.url: must begin with https:// (Error)"}},
      {"fleet url too short", "fleetManagement: {url: 'https:/', token: t}\n", {},
       {"fleetManagement.url: must begin with https:// (Error)"}},
      {"fleet url in mode localConfig is not checked", "fleetManagement: {mode: localConfig, url: 'http://fleet'}\n",
       {}, {}},
      {"mode full skips the pipeline rules", "fleetManagement: {mode: full, url: 'https://fleet'}\n", {}, {}},
      {"undefined sink, case matters",
       "sinks: {out: {type: loopback}}\n"
       "sources: {app: {type: syslog, mode: udp, sink: Out}}\n",
       {},
       {"sources.app.sink: source references an undefined sink \"Out\". (Error)"}},
      {"only syslog may feed a loopback sink",
       "sinks: {loop: {type: loopback}}\n"
       "sources:\n"
       "  a: {type: file, sink: loop, include: /x}\n"
       "  b: {type: syslog_tls, sink: loop, certificateFile: c, keyFile: k}\n"
       "  c: {type: syslog, mode: tcp, sink: loop}\n",
       {},
       {"sources.a: sink type loopback is not allowed for source type file (Error)",
        "sources.b: sink type loopback is not allowed for source type syslog_tls (Error)"}},
      {"streaming cmd must stream its output",
       "sinks: {loop: {type: loopback}}\n"
       "sources:\n"
       "  s: {type: cmd, sink: loop, cmd: date, mode: streaming, outputMode: consolidateOutput}\n"
       "  t: {type: cmd, sink: loop, cmd: date, mode: scheduled, outputMode: consolidateOutput}\n"
       "  u: {type: cmd, sink: loop, cmd: date, mode: scheduled}\n",
       {},
       {"sources.s: sink type loopback is not allowed for source type cmd (Error)",
        "sources.t: sink type loopback is not allowed for source type cmd (Error)",
        "sources.u: sink type loopback is not allowed for source type cmd (Error)",
        "sources.s.outputMode: outputMode must be 'streaming' for mode: 'streaming' (Error)"}},
      {"http sinks must use https",
       "sinks:\n"
       "  h: {type: hec, url: 'http://h', token: t}\n"
       "  p: {type: quorvane, url: 'http://p', token: t}\n"
       "  s: {type: tessary, url: 'https://s', token: t}\n"
       "  loop: {type: loopback}\n",
       {},
       {"sinks.h.url: must begin with https:// (Error)", "sinks.p.url: must begin with https:// (Error)"}},
      {"the file flag lifts the https rule of sinks",
       "flags: {allowInsecureHTTP: true}\n"
       "sinks: {h: {type: hec, url: 'http://h', token: t}}\n",
       {},
       {"allowInsecureHTTP: " + kInsecure}},
      {"the switch lifts the https rule of sinks", "sinks: {h: {type: hec, url: 'http://h', token: t}}\n",
       {.AllowInsecureHTTP = true}, {}},
      {"cmd sources pass in a local file",
       "sinks: {h: {type: hec, url: 'https://h', token: t}}\n"
       "sources: {c: {type: cmd, sink: h, cmd: date, mode: scheduled}}\n",
       {},
       {}},
      {"a UDP syslog source has no read buffer to size: a warning, not a refusal",
       "sinks: {h: {type: hec, url: 'https://h', token: t}}\n"
       "sources:\n"
       "  t: {type: syslog, mode: tcp, sink: h, receiveBufferSize: 65536}\n"
       "  u: {type: syslog, mode: udp, sink: h, receiveBufferSize: 65536}\n"
       "  v: {type: syslog, mode: udp, sink: h}\n",
       {},
       {"sources.u.receiveBufferSize: " + kUnusedReceiveBuffer}},
      {"static problems come before pipeline ones",
       "fleetManagement: {url: 'http://fleet', token: t}\n"
       "sources: {app: {type: syslog, mode: udp, sink: none}}\n",
       {},
       {"fleetManagement.url: must begin with https:// (Error)",
        "sources.app.sink: source references an undefined sink \"none\". (Error)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Read(c.text);
    const Config before = config;
    EXPECT_THAT(Lines(ValidateConfig(c.options, config)), ElementsAreArray(c.problems));
    EXPECT_EQ(config, before);
  }
}

// A queue of no bytes would never take a batch; a flush time-out beyond what
// an int64 counts in nanoseconds would overflow. Both are refused at the key,
// in a local file and in a delivered text alike; the bounds themselves pass.
TEST_F(ValidateTest, QueueLimits) {
  const std::string sink = "sinks:\n  s: {type: hec, url: 'https://h', token: t, queue: ";
  struct QueueCase {
    std::string queue;
    std::vector<std::string> problems;
  } cases[] = {
      {"{type: memory}", {}},
      {"{type: memory, maxLimitInMB: 1, flushTimeOutInMillisecond: 9223372036854}", {}},
      {"{type: memory, maxLimitInMB: 16777215, flushTimeOutInMillisecond: -9223372036854}", {}},
      {"{type: memory, flushTimeOutInMillisecond: 0}", {}},
      {"{type: memory, maxLimitInMB: 0}", {"sinks.s.queue.maxLimitInMB: value 0 is less than minimum 1 (Error)"}},
      {"{type: memory, maxLimitInMB: -1}", {"sinks.s.queue.maxLimitInMB: value -1 is less than minimum 1 (Error)"}},
      {"{type: memory, maxLimitInMB: 16777216}",
       {"sinks.s.queue.maxLimitInMB: value 16777216 is more than maximum 16777215 (Error)"}},
      {"{type: memory, flushTimeOutInMillisecond: 9223372036855}",
       {"sinks.s.queue.flushTimeOutInMillisecond: value 9223372036855 is more than maximum 9223372036854 (Error)"}},
      {"{type: memory, flushTimeOutInMillisecond: -9223372036855}",
       {"sinks.s.queue.flushTimeOutInMillisecond: value -9223372036855 is less than minimum -9223372036854 (Error)"}},
      {"{type: memory, maxLimitInMB: 0, flushTimeOutInMillisecond: 9223372036854775807}",
       {"sinks.s.queue.flushTimeOutInMillisecond: value 9223372036854775807 is more than maximum 9223372036854 "
        "(Error)",
        "sinks.s.queue.maxLimitInMB: value 0 is less than minimum 1 (Error)"}},
      {"{type: disk, maxLimitInMB: 16777215}", {}},
      {"{type: disk, maxLimitInMB: 0}", {"sinks.s.queue.maxLimitInMB: value 0 is less than minimum 1 (Error)"}},
      {"{type: disk, maxLimitInMB: 16777216}",
       {"sinks.s.queue.maxLimitInMB: value 16777216 is more than maximum 16777215 (Error)"}},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.queue);
    const Config config = Read(sink + c.queue + "}\n");
    EXPECT_THAT(Lines(ValidateConfig({}, config)), ElementsAreArray(c.problems));
    EXPECT_THAT(Lines(ValidatePipelineConfig(config.pipelineConfig, {}, {}, true)), ElementsAreArray(c.problems));
  }
}

// A delivered text is validated with the stored file's flags and the
// caller's switches; only there are cmd sources refused.
TEST_F(ValidateTest, RemoteCommandSources) {
  const PipelineConfig pipeline = Read(
                                      "sinks: {h: {type: hec, url: 'https://h', token: t}}\n"
                                      "sources:\n"
                                      "  c: {type: cmd, sink: h, cmd: date, mode: streaming, outputMode: "
                                      "consolidateOutput}\n"
                                      "  f: {type: file, sink: h, include: /x}\n")
                                      .pipelineConfig;
  const std::vector<std::string> refused = {
      "sources.c.outputMode: outputMode must be 'streaming' for mode: 'streaming' (Error)",
      "sources.c: source type 'cmd' is not allowed (Error)"};
  const std::vector<std::string> allowed = {refused[0]};
  EXPECT_THAT(Lines(ValidatePipelineConfig(pipeline, {}, {}, true)), ElementsAreArray(refused));
  EXPECT_THAT(Lines(ValidatePipelineConfig(pipeline, {}, {}, false)), ElementsAreArray(allowed));
  EXPECT_THAT(Lines(ValidatePipelineConfig(pipeline, {.AllowRemoteCMD = true}, {}, true)), ElementsAreArray(allowed));
  EXPECT_THAT(Lines(ValidatePipelineConfig(pipeline, {}, Flags{.allowRemoteCMD = true}, true)),
              ElementsAreArray(allowed));
}

}  // namespace
}  // namespace pivra::config
