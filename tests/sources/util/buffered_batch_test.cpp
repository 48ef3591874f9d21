/*
 * Checks how a builder turns a chunk of bytes into a batch of line events. A test calls Reset with
 * a view of the bytes and their owner, then ScanLines, which returns how many bytes it used up,
 * then Result, which hands the batch over. Events are views into the chunk and share a field
 * chain, so lifetimes are checked along with byte accounting, size cuts and reuse of the builder.
 */
#include "sources/util/buffered_batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pivra::sourceutil {
namespace {

// A chain whose visible fields total `size` bytes.
domain::FieldsPtr fieldsOfSize(size_t size) {
  // The one-byte key plus size - 1 value bytes give the total, so size must be at least 1 or the
  // subtraction wraps around. The internal field must not count.
  return domain::NewFieldsBuilder().Add("k", std::string(size - 1, 'v')).AddInternal("i", "ignored").Result();
}

using Lines = std::vector<std::string>;

std::shared_ptr<const std::string> buffer(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

TEST(BufferedEventBatchBuilder, ViewsIntoTheBuffer) {
  auto buf = buffer("one\r\ntwo\nthree");
  auto fields = fieldsOfSize(10);
  BufferedEventBatchBuilder b({}, {});
  b.Reset(*buf, buf);
  // "one\r\n" takes 5 bytes and "two\n" takes 4. "three" has no ending yet, so it stays
  // unconsumed.
  EXPECT_EQ(b.ScanLines(false, fields), 9u);
  auto batch = b.Result();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(b.Result(), nullptr);
  EXPECT_EQ(b.ScanLines(true, fields), 0u);  // no current batch

  ASSERT_EQ(batch->Count(), 2);
  EXPECT_EQ(batch->Info().Count, 2);
  EXPECT_TRUE(batch->Info().HasCollectedAt());
  EXPECT_EQ(batch->ByteSize(), 3 + 10 + 3 + 10);
  for (int64_t i = 0; i < batch->Count(); ++i) {
    auto e = batch->Event(i);
    EXPECT_EQ(e.fields, fields.get());
    // No copy: the line lies inside the buffer.
    EXPECT_GE(e.line.data(), buf->data());
    EXPECT_LE(e.line.data() + e.line.size(), buf->data() + buf->size());
  }
  EXPECT_EQ(batch->Event(0).line, "one");
  EXPECT_EQ(batch->Event(1).line, "two");
  EXPECT_EQ(batch->Event(1).Size(), 13);

  // The batch keeps the buffer and the chain alive on its own.
  std::weak_ptr<const std::string> weakBuf = buf;
  // The weak pointers watch both objects without owning them. The builder is still in scope when
  // they are checked, so they expire only if it kept no reference of its own after Result.
  std::weak_ptr<const domain::Fields> weakFields = fields;
  buf.reset();
  fields.reset();
  EXPECT_EQ(batch->Event(0).line, "one");
  EXPECT_EQ(domain::Get(batch->Event(1).fields, "k").second, true);
  batch.reset();
  EXPECT_TRUE(weakBuf.expired());
  EXPECT_TRUE(weakFields.expired());
}

TEST(BufferedEventBatchBuilder, Budget) {
  std::string line20 = std::string(19, 'x') + "\n";  // 19 bytes counted, 20 consumed
  struct Case {
    const char* name;
    domain::UpstreamLimits limits;
    LineScanner scanner;
    size_t fieldsSize;
    std::string in;
    int64_t events;
    uint32_t consumed;
    int64_t byteSize;
  };
  // An event costs its kept line bytes plus its fields, without the ending, and a batch may reach
  // the limit exactly: 19 + 10 = 29, twice is 58. In the first row 20 + 40 = 60 fits in 100 but a
  // second event would make 120, so 21 bytes are consumed. With a cut to 5, two events cost 2 * (5
  // + 10) = 30 yet still consume 40 bytes.
  const Case cases[] = {
      {"second event refused", {.MaxBatchSize = 100}, {}, 40,
       std::string(20, 'a') + "\n" + std::string(20, 'b') + "\n" + std::string(20, 'c') + "\n", 1, 21, 60},
      {"exactly full", {.MaxBatchSize = 58}, {}, 10, line20 + line20 + line20, 2, 40, 58},
      {"first refused", {.MaxBatchSize = 20}, {}, 10, line20, 0, 0, 0},
      {"no limit", {}, {}, 10, line20 + line20 + line20, 3, 60, 87},
      {"builder cut counts cut length", {.MaxBatchSize = 30, .MaxEventSize = 5}, {}, 10,
       line20 + line20 + line20, 2, 40, 30},
      {"scanner cut", {}, {.MaxEventSize = 3}, 10, line20, 1, 20, 13},
  };
  for (const auto& c : cases) {
    auto buf = buffer(c.in);
    BufferedEventBatchBuilder b(c.scanner, c.limits);
    b.Reset(*buf, buf);
    EXPECT_EQ(b.ScanLines(true, fieldsOfSize(c.fieldsSize)), c.consumed) << c.name;
    auto batch = b.Result();
    // Where the first event is refused, Result must still give a batch, an empty one, as it is
    // used here without a null check.
    EXPECT_EQ(batch->Count(), c.events) << c.name;
    EXPECT_EQ(batch->ByteSize(), c.byteSize) << c.name;
    int64_t sum = 0;
    for (int64_t i = 0; i < batch->Count(); ++i) sum += batch->Event(i).Size();
    EXPECT_EQ(sum, batch->ByteSize()) << c.name;
  }
}

TEST(BufferedEventBatchBuilder, ReusedAcrossChunks) {
  // More events than the scratch list's first capacity, then a second chunk
  // that must not see the first one's events.
  std::string big;
  for (int i = 0; i < 2500; ++i) big += std::to_string(i) + "\n";
  auto first = buffer(big);
  auto second = buffer("last\n");
  BufferedEventBatchBuilder b({}, {});
  b.Reset(*first, first);
  // A null chain is accepted: the events then carry null fields and add nothing for them to the
  // byte size.
  EXPECT_EQ(b.ScanLines(false, nullptr), big.size());
  auto one = b.Result();
  ASSERT_EQ(one->Count(), 2500);
  EXPECT_EQ(one->Event(2499).line, "2499");
  EXPECT_EQ(one->Event(0).fields, nullptr);

  b.Reset(*second, second);
  EXPECT_EQ(b.ScanLines(false, nullptr), 5u);
  auto two = b.Result();
  ASSERT_EQ(two->Count(), 1);
  EXPECT_EQ(two->Event(0).line, "last");
  EXPECT_EQ(two->ByteSize(), 4);
}

// Events are cut to the smaller of the scanner's and the limits' event
// size; each cut event of the last scan is listed with its whole length, and
// an event the batch refused is not.
TEST(BufferedEventBatchBuilder, ListsTheEventsItCut) {
  struct Case {
    const char* name;
    // Zero means no limit.
    int64_t scannerMax, limitsMax, maxBatch;
    Lines lines;
    std::vector<std::pair<uint32_t, uint32_t>> cuts;
  };
  // In the last row "abc" and "xy" fill the batch of 5 bytes. "ghij", cut to 3, would make 8 and
  // is refused, so its cut must not show up.
  const std::vector<Case> cases = {
      {"limits smaller", 5, 3, 0, {"abc", "xy", "ghi"}, {{8, 3}, {4, 3}}},
      {"scanner smaller", 2, 3, 0, {"ab", "xy", "gh"}, {{8, 2}, {4, 2}}},
      {"scanner alone", 4, 0, 0, {"abcd", "xy", "ghij"}, {{8, 4}}},
      {"refused event not listed", 3, 0, 5, {"abc", "xy"}, {{8, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = buffer("abcdefgh\nxy\nghij\n");
    LineScanner scanner;
    scanner.MaxEventSize = c.scannerMax;
    BufferedEventBatchBuilder b(scanner, {.MaxBatchSize = c.maxBatch, .MaxEventSize = c.limitsMax});
    b.Reset(*buf, buf);
    b.ScanLines(false, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> cuts;
    for (const auto& cut : b.Cuts()) cuts.emplace_back(cut.length, cut.kept);
    auto batch = b.Result();
    Lines got;
    for (int64_t i = 0; i < batch->Count(); i++) got.emplace_back(batch->Event(i).line);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(cuts, c.cuts);
  }
}

TEST(BufferedEventBatchDeathTest, IndexOutOfRange) {
  auto buf = buffer("a\n");
  BufferedEventBatchBuilder b({}, {});
  b.Reset(*buf, buf);
  b.ScanLines(false, nullptr);
  auto batch = b.Result();
  // A death test runs its statement in a child process, so the batch is intact for the second
  // check.
  EXPECT_DEATH(batch->Event(1), "");
  EXPECT_DEATH(batch->Event(-1), "");
}

}  // namespace
}  // namespace pivra::sourceutil
