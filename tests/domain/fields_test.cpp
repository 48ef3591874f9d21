/*
 * Checks the chains of key-value fields attached to events. A builder collects fields and Result
 * makes a node; Extend starts a builder whose node points back to an older chain, which stays
 * unchanged. Lookups and iteration go from the newest node to the oldest, with internal fields
 * kept apart from visible ones and left out of sizes and counts. The remaining tests cover
 * timestamp text and turning a raw node pointer back into an owner.
 */
#include "domain/fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "domain/event.h"

namespace pivra::domain {
namespace {

using KVs = std::vector<std::pair<std::string, std::string>>;

// Collects the fields in the order All reports them. The callback returns true to go on, so the
// whole chain is walked.
KVs visible(const Fields* chain) {
  KVs out;
  All(chain, [&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

KVs internal(const Fields* chain) {
  KVs out;
  Internal(chain, [&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

TEST(DomainFields, NullChainIsTheEmptySet) {
  const Fields* none = nullptr;
  EXPECT_EQ(Get(none, "k"), std::make_pair(std::string_view(), false));
  EXPECT_EQ(GetInternal(none, "k"), std::make_pair(std::string_view(), false));
  EXPECT_EQ(Size(none), 0);
  EXPECT_EQ(Count(none), 0);
  EXPECT_TRUE(visible(none).empty());
  EXPECT_TRUE(internal(none).empty());
  EXPECT_EQ(Hold(none), nullptr);
  // An empty builder still makes a node, with nothing in it.
  FieldsPtr empty = NewFieldsBuilder().Result();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Size(empty), 0);
  EXPECT_EQ(Get(empty, "").second, false);
}

TEST(DomainFields, NewerNodeShadowsButEveryFieldCounts) {
  FieldsPtr older = NewFieldsBuilder().Add("k", "old").Add("a", "1").Result();
  // The builder keeps both entries for "k" instead of replacing the first, which lets the test
  // check precedence within one node as well as between nodes.
  FieldsPtr newer = Extend(older).Add("k", "new").Add("k", "second").Result();
  ASSERT_EQ(newer->next(), older);

  EXPECT_EQ(Get(newer, "k").first, "new");  // newer node first, first added wins within it
  EXPECT_EQ(Get(newer, "a").first, "1");
  EXPECT_EQ(Get(older, "k").first, "old");
  EXPECT_FALSE(Get(newer, "K").second);  // byte-exact keys
  EXPECT_EQ(visible(newer.get()), (KVs{{"k", "new"}, {"k", "second"}, {"k", "old"}, {"a", "1"}}));
  EXPECT_EQ(Count(newer), 4);
  // Key and value bytes of all four fields, hidden ones included: "k" with "new" is 4, with
  // "second" 7, with "old" 4, and "a" with "1" is 2.
  EXPECT_EQ(Size(newer), 4 + 7 + 4 + 2);
  EXPECT_EQ(Size(older), 6);  // the older node's cached size is its own chain's
}

TEST(DomainFields, InternalFieldsAreSeparateAndFree) {
  FieldsPtr base = NewFieldsBuilder().Add("host", "h").Result();
  FieldsPtr f = Extend(base).AddInternal("parser", "json").Add("parser", "visible").Result();
  EXPECT_EQ(GetInternal(f, "parser").first, "json");
  EXPECT_EQ(Get(f, "parser").first, "visible");
  EXPECT_FALSE(GetInternal(f, "host").second);
  EXPECT_EQ(internal(f.get()), (KVs{{"parser", "json"}}));
  EXPECT_EQ(visible(f.get()), (KVs{{"parser", "visible"}, {"host", "h"}}));
  // "parser" with "visible" is 6 + 7 = 13 and "host" with "h" is 5. The internal "parser" adds
  // nothing, although it shares the key.
  EXPECT_EQ(Size(f), 13 + 5);
  EXPECT_EQ(Count(f), 2);

  FieldsPtr onlyInternal = NewFieldsBuilder().AddInternal("parser", "json").Result();
  EXPECT_EQ(Size(onlyInternal), 0);
  EXPECT_EQ(Count(onlyInternal), 0);
  EXPECT_FALSE(Get(onlyInternal, "parser").second);
}

TEST(DomainFields, IterationStopsWhenAsked) {
  FieldsPtr f = Extend(NewFieldsBuilder().Add("c", "3").Result()).Add("a", "1").Add("b", "2").Result();
  int calls = 0;
  // The callback returns false on its second call, at the last field of the newer node. The stop
  // must also prevent the step to the older node, or "c" would make a third call.
  All(f.get(), [&](std::string_view, std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(DomainFields, EventSize) {
  FieldsPtr kv = NewFieldsBuilder().Add("k", "vv").Result();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Event{"", nullptr}.Size()), 0);
  EXPECT_EQ((Event{"abc", nullptr}.Size()), 3);
  EXPECT_EQ((Event{"abc", kv.get()}.Size()), 6);
}

TEST(DomainFields, ResultKeepsReturnedNodesUnchanged) {
  // The same builder goes on after each Result, so a node must not see fields added later: the
  // three nodes end up with one, two and three entries.
  FieldsBuilder b = NewFieldsBuilder();
  FieldsPtr first = b.Add("a", "1").Result();
  FieldsPtr second = b.Add("b", "2").Result();
  FieldsPtr third = b.AddInternal("i", "x").Result();
  EXPECT_EQ(first->kvps().size(), 1u);
  EXPECT_EQ(second->kvps().size(), 2u);
  EXPECT_EQ(third->kvps().size(), 3u);
  EXPECT_EQ(Size(first), 2);
  EXPECT_FALSE(Get(first, "b").second);
  EXPECT_FALSE(GetInternal(second, "i").second);
  // Result without an Add in between may share the list, never copy it.
  FieldsPtr again = b.Result();
  EXPECT_EQ(again->sharedKVPs(), third->sharedKVPs());
}

TEST(DomainFields, UnixMilliTextRoundsDown) {
  using namespace std::chrono;
  struct Case {
    nanoseconds sinceEpoch;
    const char* want;
  };
  // The negative rows tell rounding down from cutting off: -1 ns is within the millisecond before
  // the epoch and gives -1, not 0, and -1000.5 ms gives -1001.
  const Case cases[] = {
      {nanoseconds(0), "0"},
      {milliseconds(1500), "1500"},
      {nanoseconds(1'999'999), "1"},
      {nanoseconds(-1), "-1"},
      {milliseconds(-1500), "-1500"},
      {nanoseconds(-1'000'500'000), "-1001"},
      {seconds(1'700'000'000) + milliseconds(123), "1700000000123"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnixMilliText(rt::Time(c.sinceEpoch)), c.want) << c.sinceEpoch.count();
  }
  // 1970-01-01T00:00:01.5Z
  FieldsPtr f = NewFieldsBuilder().AddTimestamp(rt::Time(milliseconds(1500))).Result();
  EXPECT_EQ(Get(f, "@collect.timestamp").first, "1500");
}

TEST(DomainFields, HoldKeepsTheChainAlive) {
  FieldsPtr base = NewFieldsBuilder().Add("a", "1").Result();
  FieldsPtr head = Extend(base).Add("b", "2").Result();
  std::weak_ptr<const Fields> watchBase = base, watchHead = head;
  const Fields* raw = head.get();
  // The older node now lives only through the link from head.
  base.reset();

  // Makes a new owner from the raw pointer, so the chain must survive when head lets go below.
  FieldsPtr held = Hold(raw);
  EXPECT_EQ(held.get(), raw);
  head.reset();
  ASSERT_FALSE(watchHead.expired());
  EXPECT_EQ(Get(held, "a").first, "1");
  held.reset();
  // The last owner is gone, so both nodes must be freed; an expired base also shows that the chain
  // released its link.
  EXPECT_TRUE(watchHead.expired());
  EXPECT_TRUE(watchBase.expired());

  // A node nobody owns through a shared_ptr comes back without an owner.
  Fields onStack(nullptr, nullptr);
  FieldsPtr p = Hold(&onStack);
  EXPECT_EQ(p.get(), &onStack);
  // A use count of zero means that this pointer neither keeps the node alive nor deletes it, so
  // the node must outlive every use of it.
  EXPECT_EQ(p.use_count(), 0);
}

}  // namespace
}  // namespace pivra::domain
