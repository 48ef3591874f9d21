/*
 * Checks a transform that adds configured key and value pairs to every event's fields. Values are
 * expanded from the environment while the transform is built, under a size limit, and Apply then
 * puts the finished pairs in front of each event's own fields. The tests cover expansion, the
 * limit, and how field chains are shared and counted.
 */
#include "transforms/staticfields/staticfields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "domain/config/env_expand.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "domain/pipeline_state.h"

namespace pivra::staticfields {
namespace {

std::shared_ptr<interfaces::Transform> build(std::map<std::string, std::string> fields) {
  auto t = NewTransform(config::TransformStaticFields{.fields = std::move(fields)}, {});
  EXPECT_TRUE(t.has_value());
  return t.value_or(nullptr);
}

domain::EventBatchPtr apply(interfaces::Transform& t, domain::EventBatchPtr b) {
  domain::TransformPipelineState st;
  return t.Apply(rt::Context::Background(), st, std::move(b));
}

TEST(StaticFields, ValuesExpandEnvironmentReferencesOnceWhenBuilt) {
  std::map<std::string, std::string> env = {{"HOME", "/root"}, {"TEAM", "core"}};
  std::optional<config::ScopedEnvLookup> scope;
  // The lookup reads the map by reference, so a second expansion after the change below would give
  // "/elsewhere" and fail the test.
  scope.emplace([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  // An unset name expands to nothing, turning "a${NOPE}b" into "ab". Keys are not expanded, so
  // "$KEY" stays as written.
  auto t = build({{"home", "${HOME}/x"}, {"team", "$TEAM"}, {"unset", "a${NOPE}b"}, {"$KEY", "plain"}});
  // Later changes and another look-up reach no batch.
  env["HOME"] = "/elsewhere";
  scope.reset();

  domain::MultiEventBatchBuilder b;
  b.AppendLine("one", nullptr);
  domain::EventBatchPtr out = apply(*t, b.Result());
  const struct {
    const char* key;
    const char* value;
  } want[] = {{"home", "/root/x"}, {"team", "core"}, {"unset", "ab"}, {"$KEY", "plain"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    // Get returns the value with a found flag, so a missing key cannot pass for an empty value.
    EXPECT_EQ(domain::Get(out->Event(0).fields, w.key), std::make_pair(std::string_view(w.value), true));
  }
}

// The values expand within 8 MiB together: past it the transform cannot be
// set up, found before the bytes are taken.
TEST(StaticFields, ValuesExpandingPastTheLimitAreRefused) {
  const std::string kib(1024, 'x');
  config::ScopedEnvLookup env([&](std::string_view name) -> std::optional<std::string> {
    if (name == "KIB") return kib;
    return std::nullopt;
  });
  std::string mib;  // 1 MiB once expanded
  for (int i = 0; i < 1024; i++) mib += "${KIB}";
  std::map<std::string, std::string> fields;
  // Eight keys, a to h, of 1 MiB each come to exactly 8388608 bytes, which is still accepted. The
  // unexpanded text is just 6 KiB per value, so the limit must count expanded bytes.
  for (char k = 'a'; k < 'a' + 8; k++) fields[std::string(1, k)] = mib;
  auto within = NewTransform(config::TransformStaticFields{.fields = fields}, {});
  EXPECT_TRUE(within.has_value());
  // One more KiB takes the total to 8389632 and over the limit.
  fields["z"] = "$KIB";
  auto past = NewTransform(config::TransformStaticFields{.fields = fields}, {});
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().Message(),
            "the values with their environment variables expanded come to more than 8388608 bytes");
}

TEST(StaticFields, StaticValuesShadowTheEventsOwnAndChainsStayShared) {
  auto t = build({{"env", "prod"}, {"dc", "eu"}});
  const domain::FieldsPtr a = domain::NewFieldsBuilder().Add("env", "dev").Add("app", "web").Result();
  const domain::FieldsPtr c = domain::NewFieldsBuilder().Add("app", "db").Result();
  domain::MultiEventBatchBuilder b;
  // Pointers repeat in three runs: a a, c c, a. The c events have no env of their own and gain
  // one, while the a events have "dev" hidden by "prod".
  for (const auto& f : {a, a, c, c, a}) b.AppendLine("line", f);
  domain::EventBatchPtr in = b.Result();
  // Must be read before the batch is moved into apply.
  const int64_t before = in->ByteSize();

  domain::EventBatchPtr out = apply(*t, std::move(in));
  ASSERT_EQ(out->Count(), 5);
  const char* apps[] = {"web", "web", "db", "db", "web"};
  for (int64_t i = 0; i < 5; ++i) {
    const domain::Fields* f = out->Event(i).fields;
    EXPECT_EQ(domain::Get(f, "env").first, "prod");
    EXPECT_EQ(domain::Get(f, "dc").first, "eu");
    EXPECT_EQ(domain::Get(f, "app").first, apps[i]);
  }
  // One new node per run of events that shared a chain.
  EXPECT_EQ(out->Event(0).fields, out->Event(1).fields);
  EXPECT_NE(out->Event(1).fields, out->Event(2).fields);
  EXPECT_EQ(out->Event(2).fields, out->Event(3).fields);
  EXPECT_NE(out->Event(3).fields, out->Event(4).fields);
  // Each event grows by the 11 bytes of the added keys and values, 55 in all, even where events
  // share a node. The hidden "dev" stays in the count.
  EXPECT_EQ(out->ByteSize(), before + 5 * static_cast<int64_t>(std::string("envproddceu").size()));
}

}  // namespace
}  // namespace pivra::staticfields
