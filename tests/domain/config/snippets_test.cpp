// The snippet helpers fail the calling test on a bad snippet, so tests built
// on them cannot pass over a text the readers refuse.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/config_snippets.h"

namespace pivra::config {
namespace {

using testing::PipelineFromYAML;
using testing::SinkFromYAML;
using testing::SourceFromYAML;
using testing::TransformFromYAML;

TEST(ConfigSnippets, ReadThroughTheReaders) {
  const Source s = SourceFromYAML("type: file\ninclude: [/x]\nsink: s");
  ASSERT_TRUE(s.Is<SourceFile>());
  EXPECT_EQ(s.Get<SourceFile>().include, std::vector<std::string>{"/x"});
  EXPECT_EQ(s.Get<SourceFile>().fingerprintBytes, 4096);  // a default, filled by the reader
  EXPECT_TRUE(SinkFromYAML("type: loopback").CommonSink().queue.HasMember());
  EXPECT_TRUE(TransformFromYAML("{type: kubernetes}").Is<TransformKubernetes>());
  EXPECT_EQ(PipelineFromYAML("sinks: {out: {type: loopback}}").settings.maxEventSize, 1048576);
}

TEST(ConfigSnippets, ErrorsFailTheTest) {
  EXPECT_NONFATAL_FAILURE(SourceFromYAML("type: files\nsink: s"), "sources.s.type: unsupported type \"files\"");
  EXPECT_NONFATAL_FAILURE(SinkFromYAML("type: hec"), "sinks.s.url: missing key");
  EXPECT_NONFATAL_FAILURE(PipelineFromYAML("sources: [a"), "snippet does not decode");
}

TEST(ConfigSnippets, WarningsDoNotFailTheTest) {
  const Sink s = SinkFromYAML("{type: hec, url: https://h, token: t, tls: {insecure: true}}");
  EXPECT_TRUE(s.Is<SinkHec>());
}

}  // namespace
}  // namespace pivra::config
