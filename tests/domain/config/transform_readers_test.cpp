// The transform readers over YAML text: each transform type with its
// defaults, the Kubernetes sub-records and their underscore keys, unknown
// types in a list, and every problem the transform keys can give.
#include "domain/config/transform_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Doc;
using testing::Lines;


class TransformReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDefaults(); }
};

const KubernetesFields kDefaultFields{.prefix = "",
                                      .image = "image",
                                      .imageHash = "image_hash",
                                      .containerName = "container_name",
                                      .containerID = "container_id",
                                      .nodeName = "node_name",
                                      .namespace_ = "namespace",
                                      .podName = "pod_name",
                                      .podID = "pod_id"};

TransformKubernetes DefaultKubernetes() {
  return TransformKubernetes{.prefix = "kubernetes.",
                             .labels = KubernetesLabels{.prefix = "labels."},
                             .annotations = KubernetesAnnotations{.prefix = "annotations."},
                             .fields = kDefaultFields};
}

TEST_F(TransformReaders, EachType) {
  KubernetesFields renamed = kDefaultFields;
  renamed.podName = "";
  renamed.prefix = "k8s_";
  TransformKubernetes custom = DefaultKubernetes();
  custom.prefix = "";
  custom.labels.kubernetesKVFilter.include = optional::Some("^app");
  custom.annotations =
      KubernetesAnnotations{.kubernetesKVFilter = {.exclude = optional::Some("secret")}, .prefix = "a."};
  custom.fields = renamed;

  struct Case {
    const char* name;
    const char* text;
    Transform want;
    const char* type;
  } cases[] = {
      {"regex filter", "type: regex_filter\npattern: '^x'\nmode: exclude\n",
       TransformRegexFilter{.pattern = "^x", .mode = RegexFilterMode("exclude")}, "regex_filter"},
      {"regex filter on a field", "type: regex_filter\nfield: level\npattern: ''\nmode: include\n",
       TransformRegexFilter{.field = optional::Some("level"), .pattern = "", .mode = RegexFilterMode("include")},
       "regex_filter"},
      {"static fields, values not expanded", "type: static_fields\nfields: {env: $ENV, count: '1'}\n",
       TransformStaticFields{.fields = {{"count", "1"}, {"env", "$ENV"}}}, "static_fields"},
      {"kubernetes with only type", "type: kubernetes\n", DefaultKubernetes(), "kubernetes"},
      {"kubernetes",
       "type: kubernetes\nprefix: ''\nlabels: {include: ^app}\nannotations: {exclude: secret, prefix: a.}\n"
       "fields: {pod_name: '', prefix: k8s_}\n",
       custom, "kubernetes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalTransform(Doc(c.text), Path({"t"}));
    EXPECT_THAT(Lines(problems), IsEmpty());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.TransformType(), c.type);
  }
  EXPECT_EQ(DefaultKubernetesFields(), kDefaultFields);
  EXPECT_EQ(DefaultKubernetesLabels(), KubernetesLabels{.prefix = "labels."});
  EXPECT_EQ(DefaultKubernetesAnnotations(), KubernetesAnnotations{.prefix = "annotations."});
}

TEST_F(TransformReaders, TransformProblems) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> problems;
  } cases[] = {
      {"regex filter without mode", "type: regex_filter\npattern: x\n", {"t.mode: missing key (Error)"}},
      {"mode case counts",
       "type: regex_filter\npattern: x\nmode: Include\n",
       {"t.mode: invalid value \"Include\", must be one of: [include exclude] (Error)"}},
      {"field without value",
       "type: regex_filter\nfield:\npattern: x\nmode: include\n",
       {"t.field: missing value for required field (Error)"}},
      {"pattern kind",
       "type: regex_filter\npattern: 1\nmode: 2\n",
       {"t.pattern: invalid type int, wanted string (Error)", "t.mode: invalid type int, wanted string (Error)"}},
      {"static fields without fields", "type: static_fields\n", {"t.fields: missing key (Error)"}},
      {"static field values",
       "type: static_fields\nfields: {a: 1, b: x, b: y, true: z}\n",
       {"t.fields.a: invalid type int, wanted string (Error)", "t.fields: duplicate field \"b\" (Error)",
        "t.fields: invalid type bool, wanted string (Error)"}},
      {"static fields not a mapping",
       "type: static_fields\nfields: [a]\n",
       {"t.fields: invalid type []interface {}, wanted map (Error)"}},
      {"camel case field key", "type: kubernetes\nfields: {podName: x}\n", {"t.fields.podName: invalid field (Error)"}},
      {"kubernetes sub-records",
       "type: kubernetes\nprefix: 1\nlabels: x\nannotations: {include: 1, other: 2}\n"
       "fields: {image: ~, pod_id: 3}\n",
       {"t.prefix: invalid type int, wanted string (Error)", "t.labels: invalid type string, wanted map (Error)",
        "t.annotations.include: invalid type int, wanted string (Error)", "t.annotations.other: invalid field (Error)",
        "t.fields.image: missing value for required field (Error)",
        "t.fields.pod_id: invalid type int, wanted string (Error)"}},
      {"labels and annotations kinds",
       "type: kubernetes\nlabels: {exclude: 1, prefix: ~}\nannotations: [x]\n",
       {"t.labels.exclude: invalid type int, wanted string (Error)",
        "t.labels.prefix: missing value for required field (Error)",
        "t.annotations: invalid type []interface {}, wanted map (Error)"}},
      {"not a mapping", "regex_filter", {"t: invalid type string, wanted map (Error)"}},
      {"fields as a list",
       "type: kubernetes\nfields: []\n",
       {"t.fields: invalid type []interface {}, wanted map (Error)"}},
      {"unknown type",
       "type: drop\npattern: x\n",
       {"t.pattern: invalid field (Error)", "t.type: unsupported type \"drop\" (Error)"}},
      {"no type", "{}", {"t.type: missing key (Error)", "t.type: unsupported type \"\" (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalTransform(Doc(c.text), Path({"t"}));
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST_F(TransformReaders, SubRecordsOfWrongKindStayEmpty) {
  auto [got, problems] = UnmarshalTransform(Doc("type: kubernetes\nlabels: x\nfields: []\n"), Path({"t"}));
  ASSERT_TRUE(got.Is<TransformKubernetes>());
  const auto& k = got.Get<TransformKubernetes>();
  EXPECT_EQ(k.labels, KubernetesLabels{});
  EXPECT_EQ(k.fields, KubernetesFields{});
  EXPECT_EQ(k.annotations.prefix, "annotations.");
}

TEST_F(TransformReaders, List) {
  auto [empty, ep] = UnmarshalTransforms(Doc("[]"), Path({"sources", "a", "transforms"}));
  EXPECT_THAT(Lines(ep), IsEmpty());
  EXPECT_THAT(empty, IsEmpty());

  auto [single, sp] = UnmarshalTransforms(Doc("{type: kubernetes}"), Path({"sources", "a", "transforms"}));
  EXPECT_THAT(Lines(sp), ElementsAre("sources.a.transforms: invalid type map[interface {}]interface {}, wanted "
                                     "array (Error)"));
  EXPECT_THAT(single, IsEmpty());

  auto [list, lp] = UnmarshalTransforms(Doc("- {type: kubernetes}\n- {type: nope, x: 1}\n- {type: kubernetes}\n"),
                                        Path({"sources", "a", "transforms"}));
  EXPECT_THAT(Lines(lp), ElementsAre("sources.a.transforms.1.x: invalid field (Error)",
                                     "sources.a.transforms.1.type: unsupported type \"nope\" (Error)"));
  ASSERT_EQ(list.size(), 3u);  // the refused entry keeps its place
  EXPECT_EQ(list[0], Transform(DefaultKubernetes()));
  EXPECT_TRUE(list[1].Empty());
  EXPECT_EQ(list[2], Transform(DefaultKubernetes()));
}

}  // namespace
}  // namespace pivra::config
