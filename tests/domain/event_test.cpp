/*
 * Checks how event lines and their field chains are gathered into batches, and who owns the memory
 * afterwards. A builder copies each appended line, Result hands over a finished batch, and the
 * builder then starts an empty one that must share nothing visible with the first. Batches also
 * keep the field chains of their events alive, although an event exposes only a raw pointer.
 * Further tests cover size limits and how they merge, signal errors seen through wrapping, and
 * multi-batches, which pair a batch with a stream ID and an acknowledgement callback.
 */
#include "domain/event.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "domain/batches.h"
#include "domain/signals.h"

namespace pivra::domain {
namespace {

// Copies every line into a string of its own, so the result no longer depends on the batch's
// storage and can be compared with a plain vector.
std::vector<std::string> lines(const EventBatch& b) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < b.Count(); ++i) out.emplace_back(b.Event(i).line);
  return out;
}

TEST(DomainBatch, SingleEventBatch) {
  FieldsPtr f = NewFieldsBuilder().Add("k", "vv").Result();
  // The exact collection time cannot be known, so clock readings on both sides of the call bound
  // it.
  Time before = Now();
  EventBatchPtr clone = NewSingleEventBatchClone("abc", f);
  Time after = Now();
  ASSERT_EQ(clone->Count(), 1);
  EXPECT_EQ(clone->Event(0).line, "abc");
  // The event must point at the very node passed in, not at an equal copy.
  EXPECT_EQ(clone->Event(0).fields, f.get());
  // Three bytes of line plus three of fields, "k" and "vv".
  EXPECT_EQ(clone->ByteSize(), 6);
  EXPECT_EQ(clone->Info().Count, 1);
  EXPECT_GE(clone->Info().CollectedAt, before);
  EXPECT_LE(clone->Info().CollectedAt, after);

  std::string line(100, 'x');  // beyond any small-string buffer
  // The address has to be read before the move. A moved string hands over its heap buffer, so
  // finding the same address in the batch shows that the bytes were not copied.
  const char* bytes = line.data();
  EventBatchPtr taken = NewSingleEventBatchTransferOwnership(std::move(line), nullptr);
  EXPECT_EQ(taken->Event(0).line.data(), bytes);
  EXPECT_EQ(taken->ByteSize(), 100);
  EXPECT_TRUE(taken->Info().HasCollectedAt());
}

TEST(DomainBatchDeathTest, BadIndexStopsTheProcess) {
  // In this style the child process runs the test binary again from the start instead of only
  // forking, which is more reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewSingleEventBatchClone("a", nullptr)->Event(1), "index out of range");
  EXPECT_DEATH(newEmptyBatch()->Event(0), "Event called on emptyBatch");
  MultiEventBatchBuilder b;
  // One line makes 1 the first index past the end. The index is signed, so -1 is checked
  // separately.
  b.AppendLine("a", nullptr);
  EventBatchPtr m = b.Result();
  EXPECT_DEATH(m->Event(1), "index out of range");
  EXPECT_DEATH(m->Event(-1), "index out of range");
  MultiBatch mb = SingleBatch(nullptr, "s", nullptr);
  EXPECT_DEATH(mb.Get(1), "index out of range");
}

TEST(DomainBatch, BuilderCollectionTime) {
  // The bounds enclose only the constructor; both appends come later. The first batch's time is
  // thus the builder's creation, not its first line.
  Time before = Now();
  MultiEventBatchBuilder withTime;
  Time after = Now();
  const std::array<MultiEventBatchBuilderOption, 1> opts{MultiEventBatchBuilderWithoutCollectedAt};
  MultiEventBatchBuilder without(opts);
  withTime.AppendLine("a", nullptr);
  without.AppendLine("a", nullptr);

  EventBatchInfo info = withTime.Result()->Info();
  EXPECT_EQ(info.Count, 1);
  EXPECT_GE(info.CollectedAt, before);
  EXPECT_LE(info.CollectedAt, after);
  EXPECT_EQ(without.Result()->Info().CollectedAt, Time{});
  EXPECT_EQ(without.Result()->Info().CollectedAt, Time{});  // and for the batches after
  EXPECT_GE(withTime.Result()->Info().CollectedAt, after);  // the next batch starts at its Result
}

TEST(DomainBatch, BuilderCopiesLinesOnceAndKeepsThemStable) {
  MultiEventBatchBuilder b;
  std::vector<std::string> want;
  std::string scratch;
  int64_t size = 0;
  // Enough bytes for several arena chunks, one line larger than any chunk,
  // and empty lines.
  for (int i = 0; i < 3000; ++i) {
    // The test for 1500 must come first, because 1500 is also a multiple of 100 and would
    // otherwise give an empty line. Other lengths follow i % 700: for i = 705 the line is "ddddd",
    // five times the letter at offset 705 % 26 = 3.
    scratch = (i == 1500) ? std::string(3 << 20, 'L') : (i % 100 == 0 ? "" : std::string(i % 700, 'a' + i % 26));
    b.AppendLine(scratch, nullptr);
    want.push_back(scratch);
    size += static_cast<int64_t>(scratch.size());
    // The length stays the same, so the buffer is overwritten in place. A batch that kept a view
    // of it would show '#' characters in the comparison below.
    scratch.assign(scratch.size(), '#');  // the batch must not see the caller's buffer
  }
  EXPECT_EQ(b.Count(), 3000);
  EventBatchPtr batch = b.Result();
  EXPECT_EQ(b.Count(), 0);
  b.AppendLine("later", nullptr);  // must not touch the finished batch
  EXPECT_EQ(lines(*batch), want);
  EXPECT_EQ(batch->ByteSize(), size);
  batch.reset();  // nor live in its storage
  EXPECT_EQ(lines(*b.Result()), std::vector<std::string>{"later"});
}

TEST(DomainBatch, SmallBatchesOneAfterAnother) {
  MultiEventBatchBuilder b;
  std::vector<EventBatchPtr> kept;
  // Each round gives a finished batch either a long life or none, so storage released by one batch
  // and used again must not disturb those still held. The lines include empty ones, such as the
  // first line whenever i is a multiple of 50.
  for (int i = 0; i < 200; ++i) {
    b.AppendLine(std::string(i % 50, 'a' + i % 26), nullptr);
    b.AppendLine("", nullptr);
    b.AppendLine(std::to_string(i), nullptr);
    EventBatchPtr batch = b.Result();
    if (i % 2 == 0) kept.push_back(std::move(batch));  // the others die at once
  }
  ASSERT_EQ(kept.size(), 100u);
  for (size_t k = 0; k < kept.size(); ++k) {
    // Only even rounds were kept, so kept[k] was built in round 2k, and its expected lines can be
    // computed again from that number.
    int i = static_cast<int>(k) * 2;
    EXPECT_EQ(lines(*kept[k]), (std::vector<std::string>{std::string(i % 50, 'a' + i % 26), "", std::to_string(i)}));
  }
}

TEST(DomainBatch, BatchHoldsItsChains) {
  FieldsPtr a = NewFieldsBuilder().Add("a", "1").Result();
  FieldsPtr c = Extend(a).Add("c", "3").Result();
  // Weak pointers watch the nodes without owning them, so they tell whether the batch alone keeps
  // the chains alive.
  std::weak_ptr<const Fields> watchA = a, watchC = c;
  MultiEventBatchBuilder b;
  // The same chain comes twice in a row and once more after another one, so ownership must hold
  // for repeated as well as alternating chains.
  for (const FieldsPtr* f : {&a, &a, &c, &a}) b.AppendLine("x", *f);
  b.AppendLine("y", nullptr);
  EventBatchPtr batch = b.Result();
  a.reset();
  c.reset();
  ASSERT_FALSE(watchA.expired());
  EXPECT_EQ(Get(batch->Event(3).fields, "a").first, "1");
  EXPECT_EQ(Get(batch->Event(2).fields, "c").first, "3");
  EXPECT_EQ(batch->Event(4).fields, nullptr);
  // Five one-byte lines, three events with the two-byte chain "a1", and one with the four-byte
  // chain "c3", "a1": 15 bytes. A shared chain counts once per event.
  EXPECT_EQ(batch->ByteSize(), 5 + 3 * 2 + 4);
  batch.reset();
  EXPECT_TRUE(watchA.expired());
  EXPECT_TRUE(watchC.expired());
}

TEST(DomainBatch, LimitedBuilder) {
  FieldsPtr kv = NewFieldsBuilder().Add("k", "vv").Result();  // 3 bytes
  struct Step {
    std::string line;
    bool withFields;
    bool accepted;
  };
  struct Case {
    const char* name;
    UpstreamLimits limits;
    std::vector<Step> steps;
    std::vector<std::string> kept;
    int64_t batchSize;
  };
  // Limits are given as batch size, then event size; zero or less means no limit. With a batch
  // limit of 10, six bytes plus five are refused, but six plus four fit exactly, so a refused line
  // leaves the builder usable. An event limit cuts the line before the batch limit is applied:
  // with {7, 4}, eight letters become four, and three bytes of fields fill the batch.
  const Case cases[] = {
      {"batch limit fills exactly", {10, 0}, {{"aaaaaa", false, true}, {"bbbbb", false, false}, {"cccc", false, true}},
       {"aaaaaa", "cccc"}, 10},
      {"event limit cuts", {0, 3}, {{"abcdef", false, true}, {"ab", false, true}}, {"abc", "ab"}, 5},
      {"first line too big", {5, 0}, {{"abcdef", false, false}}, {}, 0},
      {"fields count towards the batch", {6, 0}, {{"abc", true, true}, {"d", false, false}, {"", false, true}},
       {"abc", ""}, 6},
      {"cut line then batch limit", {7, 4}, {{"abcdefgh", true, true}, {"x", false, false}}, {"abcd"}, 7},
      {"negative limits are none", {-1, -1}, {{std::string(1000, 'z'), true, true}}, {std::string(1000, 'z')}, 1003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiEventBatchBuilderWithLimits b(c.limits);
    for (const Step& s : c.steps) EXPECT_EQ(b.AppendLine(s.line, s.withFields ? kv : nullptr), s.accepted) << s.line;
    EXPECT_EQ(b.BatchSize(), c.batchSize);
    EventBatchPtr batch = b.Result();
    EXPECT_EQ(lines(*batch), c.kept);
    EXPECT_EQ(batch->ByteSize(), c.batchSize);
    EXPECT_EQ(b.BatchSize(), 0);  // a new batch starts empty
  }
}

TEST(DomainBatch, BatchSize) {
  FieldsPtr kv = NewFieldsBuilder().Add("k", "v").AddInternal("parser", "json").Result();
  MultiEventBatchBuilder b;
  b.AppendLine("ab", nullptr);
  b.AppendLine("c", kv);
  std::vector<EventBatchPtr> list;
  list.push_back(b.Result());
  // Two bytes for "ab", one for "c" and two for the visible field; the internal field is not
  // counted.
  EXPECT_EQ(BatchSize(list), 5);
  EXPECT_EQ(BatchSize(list[0]), 5);
  list.push_back(nullptr);
  list.push_back(NewSingleEventBatchClone("xyz", nullptr));
  list.push_back(newEmptyBatch());
  // The null entry and the empty batch add nothing, so only the three bytes of "xyz" join the
  // five.
  EXPECT_EQ(BatchSize(list), 8);
  EXPECT_EQ(BatchSize(list[1]), 0);
}

TEST(DomainBatch, MergeLimits) {
  struct Case {
    UpstreamLimits a, b, want;
  };
  // Each limit is merged on its own: of two positive values the smaller wins, and a positive one
  // beats zero or a negative.
  const Case cases[] = {
      {{16777216, 0}, {1048576, 1048576}, {1048576, 1048576}},
      {{0, 0}, {-1, 0}, {-1, 0}},
      {{100, 50}, {200, 10}, {100, 10}},
      {{100, -5}, {0, 0}, {100, 0}},   // only the receiver's is positive
      {{-3, 0}, {-7, 9}, {-7, 9}},     // otherwise the argument's
  };
  for (const Case& c : cases) {
    UpstreamLimits got = c.a.Merge(c.b);
    EXPECT_EQ(got, c.want) << c.a.MaxBatchSize << "," << c.a.MaxEventSize << " with " << c.b.MaxBatchSize << ","
                           << c.b.MaxEventSize << " gave " << got.MaxBatchSize << "," << got.MaxEventSize;
  }
}

TEST(DomainBatch, Signals) {
  EXPECT_EQ(signalSourceCompleted.Message(), "signal: source is completed");
  EXPECT_EQ(signalWrongHandle.Message(), "signal: wrong handle");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // A signal is recognised by what the error is or wraps, not by its text, so a new error with the
  // identical message does not count.
  const Case cases[] = {
      {"completed", signalSourceCompleted, true},
      {"wrapped wrong handle", Wrap(signalWrongHandle, "could not open file"), true},
      {"twice wrapped", Wrap(Wrap(signalSourceCompleted, "a"), "b"), true},
      {"same text", Error::New("wrong handle"), false},
      {"same full text", Error::New("signal: wrong handle"), false},
      {"no error", Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSignal(c.err), c.want) << c.name;
}

TEST(DomainBatch, MultiBatchBuilder) {
  // Six entries go in whatever the capacity, so zero, a negative number and one that is too small
  // must all work.
  for (int64_t capacity : {int64_t{0}, int64_t{-1}, int64_t{2}}) {
    MultiBatchBuilder b(capacity);
    std::vector<int> acked;
    std::vector<const EventBatch*> batches;
    for (int i = 0; i < 5; ++i) {
      EventBatchPtr batch = NewSingleEventBatchClone(std::to_string(i), nullptr);
      batches.push_back(batch.get());
      // The index is captured by value, so each callback records its own entry; the raw pointers
      // saved above show that the batches were moved in, not replaced.
      b.Append(std::move(batch), "stream-" + std::to_string(i), [&acked, i] { acked.push_back(i); });
    }
    b.Append(nullptr, "no batch", nullptr);
    MultiBatch mb = b.Result();
    ASSERT_EQ(mb.Count(), 6);
    for (int i = 0; i < 5; ++i) {
      BatchEntry& e = mb.Get(i);
      EXPECT_EQ(e.batch.get(), batches[i]);
      EXPECT_EQ(e.streamID, "stream-" + std::to_string(i));
      e.ack();
    }
    EXPECT_EQ(acked, (std::vector<int>{0, 1, 2, 3, 4}));
    // An entry without a batch or callback still takes a place, and its empty callback must be
    // tested before it is called.
    EXPECT_FALSE(mb.Get(5).ack);
  }

  EventBatchPtr one = NewSingleEventBatchClone("x", nullptr);
  const EventBatch* raw = one.get();
  bool called = false;
  MultiBatch single = SingleBatch(std::move(one), "s", [&] { called = true; });
  ASSERT_EQ(single.Count(), 1);
  EXPECT_EQ(single.Get(0).batch.get(), raw);
  single.Get(0).ack();
  EXPECT_TRUE(called);
  EXPECT_EQ(MultiBatch().Count(), 0);
}

}  // namespace
}  // namespace pivra::domain
