#include "controller/transform_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/factories.h"
#include "pivralog/recording_writer.h"

namespace pivra::controller {
namespace {

using ::testing::HasSubstr;

// A batch that only carries a text, so a test can see which transforms made it.
class taggedBatch final : public domain::EventBatch {
 public:
  explicit taggedBatch(std::string tag) : tag(std::move(tag)) {}
  // Count is 0, so no index is valid. There is no return after the call, so IndexOutOfRange must
  // not come back.
  domain::Event Event(int64_t i) const override { domain::IndexOutOfRange("tagged", i, 0); }
  domain::EventBatchInfo Info() const override { return {}; }
  int64_t Count() const override { return 0; }
  int64_t ByteSize() const override { return 0; }

  const std::string tag;
};

// The batch must not be null. One that is not a taggedBatch makes the reference cast throw
// std::bad_cast.
std::string TagOf(const domain::EventBatchPtr& b) { return dynamic_cast<const taggedBatch&>(*b).tag; }

const config::Transform kStatic{config::TransformStaticFields{}};
const config::Transform kRegex{config::TransformRegexFilter{}};
const config::Transform kKubernetes{config::TransformKubernetes{}};

class TransformChainTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The factories capture the fixture or locals of a test, so none may stay registered for the
    // next test. A type newly registered in this fixture has to be added to this list.
    for (const char* t : {"static_fields", "regex_filter", "kubernetes"}) UnregisterTransformFactory(t);
  }

  // A factory whose transforms replace the batch with one tagged with the
  // input's tag plus "+type", and note the state they were given.
  void RegisterTagging(std::string type) {
    // Captures type by value because the factory runs after RegisterTagging has returned.
    RegisterTransformFactory(type, [this, type](const config::Transform& t,
                                                const pivralog::Logger& log) -> TransformResult {
      EXPECT_EQ(t.TransformType(), type);
      // Gives the test a line that carries the fields of the logger handed to this factory.
      log.Info().Msg("building");
      return std::make_shared<interfaces::TransformFunc>(
          [this, type](const rt::Context&, domain::TransformPipelineState& state, domain::EventBatchPtr b) {
            // Keeps the address, not a copy, so a test can tell whether every transform got the
            // same state object.
            states.push_back(&state);
            return domain::EventBatchPtr(std::make_unique<taggedBatch>(TagOf(b) + "+" + type));
          });
    });
  }

  std::vector<const domain::TransformPipelineState*> states;
  std::shared_ptr<pivralog::RecordingWriter> writer = std::make_shared<pivralog::RecordingWriter>();
  pivralog::Logger logger{writer, pivralog::Level::Trace};
};

TEST_F(TransformChainTest, RunsTransformsInConfigurationOrder) {
  for (const char* t : {"static_fields", "regex_filter", "kubernetes"}) RegisterTagging(t);
  // The order differs from that of registration, so a chain that followed the registry would fail
  // here.
  TransformResult chain = setupTransform({kRegex, kStatic, kKubernetes}, logger);
  ASSERT_TRUE(chain) << chain.error().Message();
  // Success alone is not enough: an empty list also succeeds, but with a null chain.
  ASSERT_TRUE(*chain);

  domain::TransformPipelineState state;
  domain::EventBatchPtr out = (*chain)->Apply(rt::Context(), state, std::make_unique<taggedBatch>("in"));
  EXPECT_EQ(TagOf(out), "in+regex_filter+static_fields+kubernetes");
  EXPECT_EQ(states, (std::vector<const domain::TransformPipelineState*>{&state, &state, &state}));

  // Each factory got a logger naming its transform; each built one is traced.
  std::vector<std::string> lines = writer->Texts();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], HasSubstr(R"("transformType":"regex_filter","transformIndex":0)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("type":"regex_filter")"));
  EXPECT_THAT(lines[1], HasSubstr("Created new transform"));
  EXPECT_THAT(lines[4], HasSubstr(R"("transformType":"kubernetes","transformIndex":2)"));
}

TEST_F(TransformChainTest, NoTransformsGiveNoChain) {
  TransformResult chain = setupTransform({}, logger);
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, nullptr);
}

TEST_F(TransformChainTest, FailsOnTheFirstTransformThatCannotBeBuilt) {
  RegisterTagging("static_fields");
  const Error bad = Error::New("invalid pattern");
  RegisterTransformFactory("regex_filter",
                           [&](const config::Transform&, const pivralog::Logger&) -> TransformResult {
                             return std::unexpected(bad);
                           });

  struct Case {
    std::vector<config::Transform> transforms;
    const char* want;
  };
  // Kubernetes is left unregistered. In the second case it would fail too, but regex_filter comes
  // first and its error is the one reported.
  const Case cases[] = {
      {{kStatic, kKubernetes}, R"(unknown transform type "kubernetes")"},
      {{kStatic, kRegex, kKubernetes}, "transform regex_filter: invalid pattern"},
      // A record whose type was refused while reading has no type at all.
      {{config::Transform()}, R"(unknown transform type "")"},
  };
  for (const Case& c : cases) {
    TransformResult chain = setupTransform(c.transforms, logger);
    ASSERT_FALSE(chain) << c.want;
    EXPECT_EQ(chain.error().Message(), c.want);
  }
  // Compares the error itself, not its text: the factory's error must stay recognizable to callers
  // of createTransform.
  EXPECT_TRUE(createTransform(kRegex, logger).error().Is(bad));
}

// A row built by transformFactoryTypeAssert hands its constructor only a
// record of its own type, and returns the constructor's results unchanged.
TEST(TransformFactoryTypeAssert, ChecksTheMemberBeforeTheConstructor) {
  std::vector<std::string> built;
  const Error bad = Error::New("bad pattern");
  TransformFactoryFunc row = transformFactoryTypeAssert<config::TransformRegexFilter>(
      [&](const config::TransformRegexFilter& r, const pivralog::Logger&) -> TransformResult {
        built.push_back(r.pattern);
        if (r.pattern == "bad") return std::unexpected(bad);
        return std::make_shared<interfaces::TransformFunc>(
            [](const rt::Context&, domain::TransformPipelineState&, domain::EventBatchPtr b) { return b; });
      });
  const pivralog::Logger logger;

  TransformResult ok = row(config::TransformRegexFilter{.pattern = "debug"}, logger);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(*ok, nullptr);
  TransformResult failed = row(config::TransformRegexFilter{.pattern = "bad"}, logger);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(bad));
  // The failing pattern is listed too, so that error came from the constructor and not from the
  // type check.
  EXPECT_EQ(built, (std::vector<std::string>{"debug", "bad"}));

  struct Case {
    config::Transform record;
    const char* want;
  } cases[] = {
      {kStatic, "invalid type config::TransformStaticFields, expected type config::TransformRegexFilter"},
      {kKubernetes, "invalid type config::TransformKubernetes, expected type config::TransformRegexFilter"},
      {config::Transform(), "invalid type <nil>, expected type config::TransformRegexFilter"},
  };
  for (const Case& c : cases) {
    TransformResult r = row(c.record, logger);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Still the two entries from "debug" and "bad": none of the three refused records added one.
  EXPECT_EQ(built.size(), 2u) << "a record of another type reached the constructor";
}

}  // namespace
}  // namespace pivra::controller
