// Releasing values: deep trees without recursion, shared subtrees intact.
#include "domain/config/yaml/value.h"

#include <gtest/gtest.h>

namespace pivra::config {
namespace {

// A chain of `levels` lists and mappings in turn around the integer 7.
YAMLValue Chain(size_t levels, YAMLValue* keep_at_half = nullptr) {
  YAMLValue v = YAMLValue::Int(7);
  for (size_t i = 1; i <= levels; ++i) {
    if (i % 2 == 0) {
      std::vector<MappingItem> items;
      items.push_back({YAMLValue::String("k"), std::move(v)});
      v = YAMLValue::Map(std::move(items));
    } else {
      std::vector<YAMLValue> elements;
      elements.push_back(std::move(v));
      v = YAMLValue::List(std::move(elements));
    }
    if (keep_at_half != nullptr && i == levels / 2) *keep_at_half = v;
  }
  return v;
}

// Levels down to the leaf and the leaf's integer, walked without recursion.
std::pair<size_t, int64_t> Walk(YAMLValue v) {
  size_t levels = 0;
  for (;;) {
    YAMLValue next;
    if (v.kind() == YAMLValue::Kind::List) {
      next = v.Elements()[0];
    } else if (v.kind() == YAMLValue::Kind::Map) {
      next = v.Items()[0].value;
    } else {
      return {levels, v.IntValue()};
    }
    v = next;
    ++levels;
  }
}

TEST(YAMLValueTest, MillionLevelsReleaseWithoutRecursion) {
  YAMLValue v = Chain(1'000'000);
  EXPECT_EQ(Walk(v), std::make_pair(size_t{1'000'000}, int64_t{7}));
  v = YAMLValue();  // a recursive release would overflow the stack here
  EXPECT_TRUE(v.IsNull());
}

TEST(YAMLValueTest, SharedSubtreeOutlivesTheTreeReleased) {
  YAMLValue half;
  YAMLValue whole = Chain(100'000, &half);
  whole = YAMLValue();
  EXPECT_EQ(Walk(half), std::make_pair(size_t{50'000}, int64_t{7}));
}

}  // namespace
}  // namespace pivra::config
