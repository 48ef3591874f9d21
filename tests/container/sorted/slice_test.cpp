/*
 * Exercises a sorted container of pointers through its public calls: inserting by comparator,
 * deleting by identity, cutting off the front and clearing. The small tests compare the view with
 * an exact expected order, mostly through names(), which flattens a slice into its items' names.
 * The last test drives the same calls at random and compares the view with a plain vector after
 * each step.
 */
#include "container/sorted/slice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace pivra::sorted {
namespace {

struct Item {
  int key;
  std::string name;
};
using ItemPtr = std::shared_ptr<Item>;

// Looks at the key alone, so items with different names still tie and the container has to tell
// them apart by pointer. Comparing instead of subtracting keeps the result right for keys at both
// ends of the int range.
int byKey(const ItemPtr& a, const ItemPtr& b) { return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0); }

// Each call allocates a new item, so two calls with equal arguments give equal keys but different
// identities.
ItemPtr make(int key, std::string name) { return std::make_shared<Item>(Item{key, std::move(name)}); }

std::vector<std::string> names(const Slice<ItemPtr>& s) {
  std::vector<std::string> out;
  for (const auto& it : s.View()) out.push_back(it->name);
  return out;
}

using Names = std::vector<std::string>;

TEST(SortedSlice, KeepsOrderAndPutsNewestFirstAmongEquals) {
  auto s = NewSlice<ItemPtr>(byKey);
  EXPECT_TRUE(s.View().empty());
  for (auto [key, name] : std::vector<std::pair<int, std::string>>{
           {5, "e"}, {1, "a1"}, {3, "c1"}, {9, "z"}, {3, "c2"}, {1, "a2"}, {3, "c3"}, {0, "zero"}}) {
    s.Insert(make(key, name));
  }
  // The input has c1, c2, c3 in that order and they come out as c3, c2, c1: a new element goes in
  // front of its equals.
  EXPECT_EQ(names(s), (Names{"zero", "a2", "a1", "c3", "c2", "c1", "e", "z"}));
}

TEST(SortedSlice, FindsElementsByIdentityAmongEquals) {
  auto s = NewSlice<ItemPtr>(byKey);
  auto low = make(1, "low"), a = make(2, "a"), b = make(2, "b"), c = make(2, "c"), high = make(3, "high");
  for (auto& p : {high, a, b, c, low}) s.Insert(p);
  ASSERT_EQ(names(s), (Names{"low", "c", "b", "a", "high"}));

  // Already present, even at the end of a run of equals: nothing changes.
  s.Insert(a);
  s.Insert(c);
  s.Insert(high);
  EXPECT_EQ(names(s), (Names{"low", "c", "b", "a", "high"}));

  // A look-alike with the same key and name is another element.
  s.Delete(make(2, "b"));
  EXPECT_EQ(names(s), (Names{"low", "c", "b", "a", "high"}));

  s.Delete(b);
  EXPECT_EQ(names(s), (Names{"low", "c", "a", "high"}));
  s.Delete(a);
  EXPECT_EQ(names(s), (Names{"low", "c", "high"}));
  s.Delete(a);  // gone already
  EXPECT_EQ(names(s), (Names{"low", "c", "high"}));
  s.Delete(low);
  s.Delete(high);
  EXPECT_EQ(names(s), (Names{"c"}));
}

TEST(SortedSlice, WorksWithRawPointers) {
  Item x{4, "x"}, y{4, "y"}, w{2, "w"};
  // Subtraction is enough for the keys 2 and 4 used here; far-apart ints would overflow. The items
  // are declared before the slice and so outlive the pointers it holds.
  auto s = NewSlice<Item*>([](Item* const& a, Item* const& b) { return a->key - b->key; });
  s.Insert(&x);
  s.Insert(&y);
  s.Insert(&w);
  s.Insert(&x);
  // The slice is w, y, x at this point, as the second insert of x changed nothing; without y it is
  // w, x.
  s.Delete(&y);
  ASSERT_EQ(s.View().size(), 2u);
  EXPECT_EQ(s.View()[0], &w);
  EXPECT_EQ(s.View()[1], &x);
}

TEST(SortedSlice, DeleteFirstNAndClear) {
  struct Case {
    size_t n;
    Names want;
  };
  // With four elements, n = 4 empties the slice exactly, and n = 10 must empty it too instead of
  // running past the end.
  for (const Case& c : std::vector<Case>{
           {0, {"a", "b", "c", "d"}}, {1, {"b", "c", "d"}}, {3, {"d"}}, {4, {}}, {10, {}}}) {
    SCOPED_TRACE(c.n);
    auto s = NewSlice<ItemPtr>(byKey);
    for (auto [key, name] : std::vector<std::pair<int, std::string>>{{4, "d"}, {1, "a"}, {3, "c"}, {2, "b"}}) {
      s.Insert(make(key, name));
    }
    s.DeleteFirstN(c.n);
    EXPECT_EQ(names(s), c.want);
    // The rest is still found by bisection.
    auto extra = make(3, "c'");
    // Where c survived the cut, this ties with it on key 3; for n = 4 and 10 it goes into an empty
    // slice. Taking it out must restore the same list.
    s.Insert(extra);
    s.Delete(extra);
    EXPECT_EQ(names(s), c.want);
  }
  auto s = NewSlice<ItemPtr>(byKey);
  s.Insert(make(1, "a"));
  s.Insert(make(1, "b"));
  s.Clear();
  EXPECT_TRUE(s.View().empty());
  s.Insert(make(1, "c"));
  EXPECT_EQ(names(s), (Names{"c"}));
}

// Random operations over a small pool with many equal keys, checked against
// a plain linear model of the same rules.
TEST(SortedSlice, MatchesLinearModel) {
  std::mt19937 rng(12345);
  std::vector<ItemPtr> pool;
  // Four keys for 24 items, six each: p0, p4, p8, p12, p16 and p20 all have key 0.
  for (int i = 0; i < 24; ++i) pool.push_back(make(i % 4, "p" + std::to_string(i)));

  auto s = NewSlice<ItemPtr>(byKey);
  std::vector<ItemPtr> model;
  for (int step = 0; step < 5000; ++step) {
    const ItemPtr& p = pool[rng() % pool.size()];
    switch (rng() % 8) {
      case 0: case 1: case 2: case 3: {
        s.Insert(p);
        if (std::find(model.begin(), model.end(), p) == model.end()) {
          // The first element whose key is not smaller is where a run of equals begins, so the
          // model also puts the newest in front; with no such element it appends.
          auto at = std::find_if(model.begin(), model.end(), [&](const ItemPtr& q) { return q->key >= p->key; });
          model.insert(at, p);
        }
        break;
      }
      case 4: case 5: {
        s.Delete(p);
        std::erase(model, p);
        break;
      }
      case 6: {
        size_t n = rng() % 4;
        s.DeleteFirstN(n);
        // The model may hold fewer than n elements, and the minimum keeps the end iterator within
        // it.
        model.erase(model.begin(), model.begin() + static_cast<long>(std::min(n, model.size())));
        break;
      }
      default:
        // One in 16 of the one-in-8 default case, about 40 clears in 5000 steps, which leaves the
        // slice time to fill up in between.
        if (rng() % 16 == 0) {
          s.Clear();
          model.clear();
        }
    }
    ASSERT_TRUE(std::ranges::equal(s.View(), model)) << "step " << step;
  }
}

}  // namespace
}  // namespace pivra::sorted
