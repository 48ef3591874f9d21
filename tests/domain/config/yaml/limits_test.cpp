// Hostile texts: alias bombs, deep nesting, huge scalars and texts. The work
// is bounded by what the limits count (nodes, levels, bytes), so the tests
// check the counts and where reading stops; the times are the benchmark's.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "domain/config/yaml/reader.h"
#include "support/hostile_yaml.h"

namespace pivra::config {
namespace {

using pivra::testing::BillionLaughs;
using pivra::testing::NestedBlock;
using pivra::testing::NestedFlow;

// Levels of nested lists from `v` down, walked without recursion.
size_t Depth(YAMLValue v) {
  size_t depth = 0;
  while (v.kind() == YAMLValue::Kind::List) {
    ++depth;
    if (v.Elements().empty()) break;
    YAMLValue next = v.Elements()[0];
    v = next;
  }
  return depth;
}

TEST(YAMLLimitsTest, AliasBombStopsAtTheNodeCap) {
  // Lines a to e hold 123,462 nodes; each alias of e on line f adds 111,111,
  // so the eighth crosses 1,000,000.
  auto [v, err] = ParseYAML(BillionLaughs());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: line 6, column 36: the document has more than 1000000 nodes with its aliases expanded");
}

TEST(YAMLLimitsTest, NodesAreCountedWithAliasesExpanded) {
  // Outer list, "a", the anchored list of three, two aliases of three: 11.
  const char* text = "[a, &x [b, c], *x, *x]";
  YAMLLimits limits;
  limits.max_nodes = 11;
  auto [ok, err] = ParseYAML(text, limits);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ok.Elements().size(), 4u);

  limits.max_nodes = 10;
  auto [bad, err2] = ParseYAML(text, limits);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "yaml: line 1, column 20: the document has more than 10 nodes with its aliases expanded");

  // Keys count, and so do merged mappings.
  limits.max_nodes = 7;  // map, k, v, "<<", merged map, a, 1
  EXPECT_FALSE(ParseYAML("{k: v, <<: {a: 1}}", limits).second);
  limits.max_nodes = 6;
  EXPECT_TRUE(ParseYAML("{k: v, <<: {a: 1}}", limits).second);
}

// A few long scalars aliased often stay far below the node cap; the text
// the aliases repeat has a cap of its own, every scalar under the node an
// alias names counted, keys included.
TEST(YAMLLimitsTest, TextRepeatedByAliasesStopsAtItsCap) {
  // A 1 MiB scalar aliased 9 times: the ninth alias passes 8 MiB.
  std::string text = "a: &a " + std::string(1 << 20, 'x') + "\nb: [*a";
  for (int i = 1; i < 9; ++i) text += ", *a";
  auto [v, err] = ParseYAML(text + "]\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: line 2, column 37: aliases repeat more than 8388608 bytes of text");

  YAMLLimits limits;
  limits.max_repeated_text_bytes = 12;
  // Each alias of x repeats "ab", "k" and "cd": 5 bytes. Text written once
  // is not counted however long.
  const char* twice = "[long text written once, &x [ab, {k: cd}], *x, *x]";
  EXPECT_FALSE(ParseYAML(twice, limits).second);
  auto [nested, err2] = ParseYAML("[&x [ab, {k: cd}], &y [*x, *x], *y]", limits);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "yaml: line 1, column 33: aliases repeat more than 12 bytes of text");
}

TEST(YAMLLimitsTest, DeepNestingFailsAtTheDepthCaps) {
  auto [flow, err] = ParseYAML(NestedFlow(100'000));
  EXPECT_EQ(err.Message(), "yaml: line 1, column 65: flow collections nested deeper than 64 levels");
  auto [block, err2] = ParseYAML(NestedBlock(100'000));
  EXPECT_EQ(err2.Message(), "yaml: line 1, column 20001: nesting deeper than 10000 levels");
}

// The flow cap counts flow collections only, wherever they stand.
TEST(YAMLLimitsTest, FlowDepthCountsFlowCollections) {
  YAMLLimits limits;
  limits.max_flow_depth = 2;
  EXPECT_FALSE(ParseYAML("a:\n  b:\n    - - c: [[1], {d: 2}]\n", limits).second);
  EXPECT_EQ(ParseYAML("a:\n  b:\n    - [[{d: 2}]]\n", limits).second.Message(),
            "yaml: line 3, column 9: flow collections nested deeper than 2 levels");
  // Closed flow collections no longer count.
  EXPECT_FALSE(ParseYAML("[[1], [2], {a: 3}, [4]]", limits).second);
}

TEST(YAMLLimitsTest, DepthCountsAliasedSubtrees) {
  YAMLLimits limits;
  limits.max_depth = 3;
  EXPECT_FALSE(ParseYAML("[[[1]]]", limits).second);
  EXPECT_EQ(ParseYAML("[[[[1]]]]", limits).second.Message(), "yaml: line 1, column 4: nesting deeper than 3 levels");
  // The root mapping and "b"'s list hold an alias of two levels: four.
  const char* text = "a: &a [[1]]\nb: [*a]\n";
  EXPECT_EQ(ParseYAML(text, limits).second.Message(), "yaml: line 2, column 5: nesting deeper than 3 levels");
  limits.max_depth = 4;
  EXPECT_FALSE(ParseYAML(text, limits).second);
}

// With the cap raised, a tree 100,000 levels deep is built and released
// without recursion (a recursive release would overflow the stack).
TEST(YAMLLimitsTest, DeepTreeWithinARaisedCap) {
  YAMLLimits limits;
  limits.max_depth = 100'000;
  auto [v, err] = ParseYAML(NestedBlock(100'000), limits);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Depth(v), 100'000u);  // the innermost list holds "x"
  v = YAMLValue();
  EXPECT_TRUE(v.IsNull());
}

TEST(YAMLLimitsTest, TenMegabyteScalars) {
  const std::string big(10 << 20, 'x');
  const std::string texts[] = {
      "v: " + big + "\n",
      "v: \"" + big + "\"\n",
      "v: |-\n  " + big + "\n",
  };
  YAMLLimits raised;
  raised.max_text_bytes = size_t{16} << 20;
  for (const std::string& text : texts) {
    EXPECT_TRUE(ParseYAML(text).second) << "above the default text cap";
    auto [v, err] = ParseYAML(text, raised);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(v.Items().size(), 1u);
    EXPECT_TRUE(v.Items()[0].value.Str() == big) << text.substr(0, 8);
  }
}

TEST(YAMLLimitsTest, TextSizeCap) {
  YAMLLimits limits;
  limits.max_text_bytes = 10;
  EXPECT_FALSE(ParseYAML("a: 1234567", limits).second);
  EXPECT_EQ(ParseYAML("a: 12345678", limits).second.Message(),
            "yaml: the text is 11 bytes, more than the limit of 10 bytes");
  // The default: 8 MiB.
  const std::string huge((size_t{8} << 20) + 1, ' ');
  EXPECT_EQ(ParseYAML(huge).second.Message(),
            "yaml: the text is 8388609 bytes, more than the limit of 8388608 bytes");
}

}  // namespace
}  // namespace pivra::config
