/*
 * Checks the batch transformations: subsetting, adding fields, compacting, distributing, iterating
 * and grouping by field chain. A test usually builds an input with multi, moves it into the
 * function under test and reads lines, chains, sizes and times from the result. Release is checked
 * through Watched: the test drops its own reference, then resets the result and expects the weak
 * pointer to have expired. That order matters, because while the test still holds the chain the
 * weak pointer says nothing about the batch.
 */
#include "domain/views.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

namespace pivra::domain {
namespace {

struct Line {
  std::string text;
  FieldsPtr fields;
};

// A null chain is a valid entry. The input lines are const, so their chain pointers are not moved
// from, and they go away with the caller's temporary list.
EventBatchPtr multi(const std::vector<Line>& in) {
  MultiEventBatchBuilder b;
  for (const Line& l : in) b.AppendLine(l.text, l.fields);
  return b.Result();
}

// Copies each line into a string of its own, so the result stays usable after the batch is
// released.
std::vector<std::string> lines(const EventBatch& b) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < b.Count(); ++i) out.emplace_back(b.Event(i).line);
  return out;
}

// A chain whose only owners are the batches built with it: once it expires,
// the batch holding it was released.
struct Watched {
  FieldsPtr chain;
  std::weak_ptr<const Fields> watch;
  // The chain member is declared before the weak pointer and so is initialised first, which the
  // second initialiser relies on.
  explicit Watched(const char* v) : chain(NewFieldsBuilder().Add("w", v).Result()), watch(chain) {}
  // Drops the test's own reference.
  const Fields* Drop() {
    // The raw pointer keeps nothing alive; it is valid only while some batch still holds the
    // chain.
    const Fields* raw = chain.get();
    chain.reset();
    return raw;
  }
};

TEST(DomainViews, SubsetTrivialCases) {
  // Null in gives null out, even with an index list that would be out of range for an empty batch.
  EXPECT_EQ(WithEventSubset(nullptr, {0}), nullptr);

  for (bool single : {false, true}) {
    Watched w("x");
    EventBatchPtr in = single ? NewSingleEventBatchClone("a", w.chain) : multi({{"a", w.chain}, {"b", w.chain}});
    w.Drop();
    // Read once the input exists, so a result that carried over an earlier collection time would
    // fail the check below.
    Time before = Now();
    EventBatchPtr out = WithEventSubset(std::move(in), {});
    EXPECT_EQ(out->Count(), 0);
    EXPECT_GE(out->Info().CollectedAt, before);
    // The empty result is still alive here, so expiry shows that it does not hold on to the input.
    EXPECT_TRUE(w.watch.expired()) << "input not released";
  }

  EventBatchPtr all = multi({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}});
  // Kept only to compare addresses: a subset naming every index in order hands back the same batch
  // object instead of a wrapper.
  const EventBatch* raw = all.get();
  EXPECT_EQ(WithEventSubset(std::move(all), {0, 1, 2}).get(), raw);
}

TEST(DomainViews, SubsetOfMultiEventBatchTakesItsStorage) {
  Watched a("1"), b("22");
  // Without a collection time the input carries the zero Time, which a freshly stamped result
  // could not match.
  const std::array<MultiEventBatchBuilderOption, 1> opts{MultiEventBatchBuilderWithoutCollectedAt};
  MultiEventBatchBuilder builder(opts);
  builder.AppendLine("zero", a.chain);
  builder.AppendLine("one", b.chain);
  // The first chain comes back after the second, so the subset below skips a line whose chain lies
  // between two uses of the same one.
  builder.AppendLine("two", a.chain);
  EventBatchPtr in = builder.Result();
  a.Drop();
  b.Drop();

  EventBatchPtr out = WithEventSubset(std::move(in), {0, 2});
  ASSERT_NE(dynamic_cast<MultiEventBatch*>(out.get()), nullptr);
  EXPECT_EQ(out->Info().CollectedAt, Time{});  // the input's
  EXPECT_EQ(lines(*out), (std::vector<std::string>{"zero", "two"}));
  EXPECT_EQ(Get(out->Event(1).fields, "w").first, "1");
  // "zero" and "two" give 4 and 3 bytes, and each event adds 2 for "w" and "1". The dropped
  // event's chain would have added 3.
  EXPECT_EQ(out->ByteSize(), 4 + 2 + 3 + 2);
  out.reset();
  // Checked only after the result is gone: the chain of the dropped event may live as long as the
  // result, but no longer.
  EXPECT_TRUE(a.watch.expired());
  EXPECT_TRUE(b.watch.expired());

  FieldsPtr f = NewFieldsBuilder().Result();
  EventBatchPtr timed = multi({{"x", f}, {"y", f}, {"z", f}});
  // Read before the move, since the pointer cannot be used for this afterwards.
  Time at = timed->Info().CollectedAt;
  EXPECT_EQ(WithEventSubset(std::move(timed), {1})->Info().CollectedAt, at);
}

TEST(DomainViews, SubsetViewOverOtherKinds) {
  Watched w("v");
  // Compacting first gives an input whose subset is not a MultiEventBatch, unlike that of a batch
  // fresh from the builder.
  EventBatchPtr compacted = CompactBatch(multi({{"e0", w.chain}, {"e1", nullptr}, {"e2", w.chain}, {"e3", w.chain}}), 0);
  w.Drop();
  Time at = compacted->Info().CollectedAt;
  // Index 0 of the view is now "e1" and index 1 is "e3".
  EventBatchPtr view = WithEventSubset(std::move(compacted), {1, 3});
  EXPECT_EQ(dynamic_cast<MultiEventBatch*>(view.get()), nullptr);
  ASSERT_EQ(view->Count(), 2);
  EXPECT_EQ(view->Info().Count, 2);
  EXPECT_EQ(view->Info().CollectedAt, at);
  EXPECT_EQ(view->Event(1).line, "e3");
  EXPECT_EQ(Get(view->Event(1).fields, "w").first, "v");
  EXPECT_EQ(view->Event(0).fields, nullptr);
  // Two lines of 2 bytes, plus 2 for "w" and "v" on "e3" alone, since "e1" has no chain.
  EXPECT_EQ(view->ByteSize(), 2 + 2 + 2);
  view.reset();
  EXPECT_TRUE(w.watch.expired());
}

TEST(DomainViewsDeathTest, SubsetViewIndexOutOfRange) {
  // In this style the death statement runs in a freshly started copy of the test program instead
  // of directly after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The view holds one event over a batch of two, so index 1 exists underneath but not in the
  // view; the bound must be the view's own count.
  EventBatchPtr view = WithEventSubset(CompactBatch(multi({{"a", nullptr}, {"b", nullptr}}), 0), {1});
  EXPECT_DEATH(view->Event(1), "index out of range");
  // A bad index in the list ends the process in the subset call itself, not at some later access.
  EXPECT_DEATH(WithEventSubset(CompactBatch(multi({{"a", nullptr}, {"b", nullptr}}), 0), {5}), "index out of range");
}

TEST(DomainViews, AddedFieldsOneNodePerGroup) {
  FieldsPtr A = NewFieldsBuilder().Add("src", "A").Add("k", "own").Result();
  FieldsPtr B = NewFieldsBuilder().Add("src", "B").Result();
  // The visible size is 6 for "k" and "added" plus 7 for "env" and "prod"; the internal "parser"
  // does not count.
  FieldsPtr added = Extend(NewFieldsBuilder().Add("env", "prod").AddInternal("parser", "p").Result())
                        .Add("k", "added")
                        .Result();  // visible size 6 + 7
  EventBatchPtr in = multi({{"a0", A}, {"a1", A}, {"b0", B}, {"b1", B}, {"a2", A}});
  // Count, time and size are saved now because the batch is moved away below.
  EventBatchInfo info = in->Info();
  int64_t inSize = in->ByteSize();

  EventBatchPtr out = WithAddedFields(std::move(in), added);
  ASSERT_EQ(out->Count(), 5);
  EXPECT_EQ(out->Info().Count, info.Count);
  EXPECT_EQ(out->Info().CollectedAt, info.CollectedAt);
  // Every event is charged the 13 added bytes, 65 in all, although neighbouring events share one
  // node.
  EXPECT_EQ(out->ByteSize(), inSize + 5 * 13);
  int64_t sum = 0;
  for (int64_t i = 0; i < 5; ++i) sum += out->Event(i).Size();
  EXPECT_EQ(out->ByteSize(), sum);

  std::vector<const Fields*> f;
  for (int64_t i = 0; i < 5; ++i) f.push_back(out->Event(i).fields);
  EXPECT_EQ(f[0], f[1]);
  EXPECT_EQ(f[2], f[3]);
  EXPECT_NE(f[0], f[2]);
  EXPECT_NE(f[4], f[0]);  // A again, after B: a group of its own
  // The new node sits in front of the event's own chain, which is linked by identity and not
  // copied.
  EXPECT_EQ(f[0]->next(), A);
  EXPECT_EQ(f[2]->next(), B);
  EXPECT_EQ(f[4]->next(), A);
  EXPECT_EQ(f[0]->sharedKVPs(), f[2]->sharedKVPs());  // one flattened list
  // "k", "env" and "parser": the flattened list includes the internal field.
  EXPECT_EQ(f[0]->kvps().size(), 3u);
  EXPECT_EQ(lines(*out), (std::vector<std::string>{"a0", "a1", "b0", "b1", "a2"}));
  for (const Fields* x : f) {
    EXPECT_EQ(Get(x, "env").first, "prod");
    EXPECT_EQ(Get(x, "k").first, "added");  // shadows the event's own
    EXPECT_EQ(GetInternal(x, "parser").first, "p");
  }
  EXPECT_EQ(Get(f[2], "src").first, "B");

  EventBatchPtr none = WithAddedFields(newEmptyBatch(), added);
  EXPECT_EQ(none->Count(), 0);
  EXPECT_EQ(none->ByteSize(), 0);
}

TEST(DomainViews, CompactCopiesLinesIntoOneBuffer) {
  Watched w("x");
  // The lines take 5 bytes together, more than the hint of 1 given below.
  EventBatchPtr in = multi({{"ab", w.chain}, {"cde", nullptr}});
  w.Drop();
  Time before = Now();
  EventBatchPtr out = CompactBatch(std::move(in), 1);  // a hint too small still works
  ASSERT_EQ(out->Count(), 2);
  Event e0 = out->Event(0), e1 = out->Event(1);
  EXPECT_EQ(e0.line, "ab");
  EXPECT_EQ(e1.line, "cde");
  // The second line starts right where the 2 bytes of the first end, which shows that both lie in
  // one buffer.
  EXPECT_EQ(e0.line.data() + 2, e1.line.data());
  // Compaction stamps a new time, whereas a non-empty subset keeps that of its input.
  EXPECT_GE(out->Info().CollectedAt, before);
  EXPECT_EQ(out->ByteSize(), 2 + 2 + 3);
  ASSERT_FALSE(w.watch.expired());  // the compacted batch holds the chain
  EXPECT_EQ(Get(e0.fields, "w").first, "x");
  out.reset();
  EXPECT_TRUE(w.watch.expired());

  EventBatchPtr empty = CompactBatch(WithEventSubset(multi({{"a", nullptr}}), {}), 0);
  EXPECT_EQ(empty->Count(), 0);
  // A null input yields an empty batch here, not null as with WithEventSubset.
  EXPECT_EQ(CompactBatch(nullptr, 0)->Count(), 0);
}

TEST(DomainViews, CompactOutlivesStackedViews) {
  // Compaction of views keeps the chains the views made, after the views and
  // the batch under them are gone.
  Watched w("base");
  FieldsPtr added = NewFieldsBuilder().Add("add", "1").Result();
  EventBatchPtr view = WithAddedFields(multi({{"l0", w.chain}, {"l1", w.chain}, {"l2", nullptr}}), added);
  w.Drop();
  // Keeps one event with a base chain and one without, so both shapes pass through the outer
  // layer.
  view = WithEventSubset(std::move(view), {0, 2});
  view = WithAddedFields(std::move(view), NewFieldsBuilder().Add("outer", "2").Result());
  EventBatchPtr out = CompactBatch(std::move(view), 0);
  // Drops the test's reference before "add" is read, so the lookups below depend on what the
  // compacted batch holds.
  added.reset();
  ASSERT_EQ(out->Count(), 2);
  EXPECT_EQ(lines(*out), (std::vector<std::string>{"l0", "l2"}));
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Get(out->Event(i).fields, "outer").first, "2");
    EXPECT_EQ(Get(out->Event(i).fields, "add").first, "1");
  }
  EXPECT_EQ(Get(out->Event(0).fields, "w").first, "base");
  // "l0" counts 2, then 6 for "outer", 4 for "add" and 5 for "w"; "l2" has the same without the
  // base chain, 29 in all.
  EXPECT_EQ(out->ByteSize(), 2 + 6 + 4 + 5 + 2 + 6 + 4);
  out.reset();
  EXPECT_TRUE(w.watch.expired());
}

TEST(DomainViews, DistributeReleasesWithTheLastHandle) {
  Watched w("d");
  std::vector<EventBatchPtr> handles = DistributeEventBatch(multi({{"a", w.chain}, {"bb", nullptr}}), 2);
  w.Drop();
  ASSERT_EQ(handles.size(), 2u);
  handles[0].reset();
  ASSERT_FALSE(w.watch.expired());
  EXPECT_EQ(handles[1]->Count(), 2);
  EXPECT_EQ(handles[1]->ByteSize(), 1 + 2 + 2);
  EXPECT_EQ(handles[1]->Event(1).line, "bb");
  EXPECT_EQ(handles[1]->Info().Count, 2);
  handles[1].reset();
  EXPECT_TRUE(w.watch.expired());

  Watched z("z");
  // With zero handles nobody takes the batch, so it must be released within the call.
  EXPECT_TRUE(DistributeEventBatch(NewSingleEventBatchClone("x", z.chain), 0).empty());
  z.Drop();
  EXPECT_TRUE(z.watch.expired());
}

TEST(DomainViews, DistributedHandlesReleasedFromManyThreads) {
  // Repeated because which thread lets go last differs from run to run.
  for (int round = 0; round < 50; ++round) {
    Watched w("t");
    std::vector<EventBatchPtr> handles = DistributeEventBatch(multi({{"line", w.chain}}), 8);
    w.Drop();
    std::atomic<int64_t> read{0};
    std::vector<std::thread> threads;
    for (EventBatchPtr& h : handles) {
      // Each thread owns its handle through the closure; mutable is needed so that it can reset
      // it.
      threads.emplace_back([&read, h = std::move(h)]() mutable {
        read += h->Event(0).Size();
        h.reset();
      });
    }
    for (std::thread& t : threads) t.join();
    // Each of the 8 threads adds 4 for "line" and 2 for "w" and "t", 48 together.
    EXPECT_EQ(read.load(), 8 * 6);
    EXPECT_TRUE(w.watch.expired());
  }
}

// The groups of CoalesceEventsByFields as (chain, lines).
struct Group {
  // Compared by address, so two chains with equal content count as different groups.
  const Fields* chain;
  std::vector<std::string> lines;
  friend bool operator==(const Group&, const Group&) = default;
};

std::vector<Group> groups(std::span<const EventBatchPtr> batches, size_t readAtMost = SIZE_MAX,
                          size_t stopAfter = SIZE_MAX) {
  std::vector<Group> out;
  CoalesceEventsByFields(batches, [&](EventGroup& g) {
    Group got{g.fields(), {}};
    Event e;
    while (got.lines.size() < readAtMost && g.Next(e)) got.lines.emplace_back(e.line);
    // Fewer lines than the limit means the loop ended because the group ran out; at the limit,
    // another event may still be waiting.
    if (got.lines.size() < readAtMost) {
      EXPECT_FALSE(g.Next(e)) << "a finished group yields again";
    }
    out.push_back(std::move(got));
    // The current group is stored before this test, so a limit of 2 returns two groups.
    return out.size() < stopAfter;
  });
  return out;
}

// Events: every event of the list, batch after batch and by index within a
// batch, over every kind of batch; null and empty batches give none. Their
// sizes add up to BatchSize of the list.
TEST(DomainViews, EventsOfAListOfBatches) {
  static_assert(std::ranges::input_range<EventRange>);
  FieldsPtr k = NewFieldsBuilder().Add("k", "v").Result();
  std::vector<EventBatchPtr> batches;
  batches.push_back(multi({{"a", nullptr}, {"b", k}}));
  batches.push_back(nullptr);
  batches.push_back(newEmptyBatch());
  batches.push_back(NewSingleEventBatchClone("c", k));
  batches.push_back(WithEventSubset(multi({{"d", nullptr}, {"e", nullptr}, {"f", k}}), {0, 2}));
  batches.push_back(multi({}));

  std::vector<std::string> seen;
  int64_t size = 0;
  // Null and empty batches sit between the filled ones, so the iterator must step over several in
  // a row and also over the empty one at the end.
  for (const Event& e : Events(batches)) {
    seen.emplace_back(e.line);
    size += e.Size();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "f"}));
  EXPECT_EQ(size, BatchSize(batches));
  EXPECT_EQ(std::ranges::distance(Events(batches)), 5);

  std::vector<EventBatchPtr> none;
  none.push_back(nullptr);
  none.push_back(newEmptyBatch());
  EXPECT_EQ(Events(none).begin(), std::default_sentinel);
  EXPECT_EQ(Events({}).begin(), std::default_sentinel);
}

TEST(DomainViews, GroupingByChain) {
  FieldsPtr A = NewFieldsBuilder().Add("a", "1").Result();
  FieldsPtr A2 = NewFieldsBuilder().Add("a", "1").Result();  // same content, other node
  std::vector<EventBatchPtr> list;
  list.push_back(multi({{"1", A}, {"2", A}}));
  list.push_back(newEmptyBatch());
  list.push_back(nullptr);
  list.push_back(NewSingleEventBatchClone("3", A));
  // The run of A continues from the single batch but ends at A2; "7" then opens a new group, since
  // only neighbouring events are joined.
  list.push_back(multi({{"4", A2}, {"5", nullptr}, {"6", nullptr}, {"7", A}}));

  EXPECT_EQ(groups(list), (std::vector<Group>{
                              {A.get(), {"1", "2", "3"}},
                              {A2.get(), {"4"}},
                              {nullptr, {"5", "6"}},
                              {A.get(), {"7"}},
                          }));
  // A consumer that stops a group early: the rest is skipped, the next
  // group starts where it should.
  EXPECT_EQ(groups(list, 1), (std::vector<Group>{
                                 {A.get(), {"1"}},
                                 {A2.get(), {"4"}},
                                 {nullptr, {"5"}},
                                 {A.get(), {"7"}},
                             }));
  // A consumer that reads nothing still gets each group once, with the right chain.
  EXPECT_EQ(groups(list, 0), (std::vector<Group>{{A.get(), {}}, {A2.get(), {}}, {nullptr, {}}, {A.get(), {}}}));
  // A consumer that stops the groups.
  EXPECT_EQ(groups(list, SIZE_MAX, 2), (std::vector<Group>{{A.get(), {"1", "2", "3"}}, {A2.get(), {"4"}}}));

  std::vector<EventBatchPtr> empties;
  empties.push_back(newEmptyBatch());
  empties.push_back(multi({}));
  EXPECT_TRUE(groups(empties).empty());
  EXPECT_TRUE(groups({}).empty());
}

}  // namespace
}  // namespace pivra::domain
