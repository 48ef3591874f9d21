/*
 * Checks a byte ring that stores each text followed by a zero byte and evicts whole records,
 * oldest first, when a new one needs the room. Most cases use a ring of 16 bytes, of which 15 are
 * usable, so that the wrap and the evictions can be worked out by hand. Drain hands out the
 * records in order and leaves the ring empty, but does not move the write position back to the
 * start.
 */
#include "telemetry/ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivra::telemetry {
namespace {

std::vector<std::string> Texts(const RingBatch& b) { return {b.records.begin(), b.records.end()}; }

TEST(Ring, DrainsInOrderAcrossTheWrap) {
  Ring r(16);
  EXPECT_EQ(r.Free(), 15u) << "one byte always stays free";
  ASSERT_TRUE(r.Write("aaaa"));
  ASSERT_TRUE(r.Write("bbbbb"));
  EXPECT_EQ(Texts(r.Drain()), (std::vector<std::string>{"aaaa", "bbbbb"}));
  EXPECT_TRUE(r.Empty());

  // Index 11 now: this record runs over the end of the buffer.
  ASSERT_TRUE(r.Write("cccccccc"));
  ASSERT_TRUE(r.Write("dd"));
  EXPECT_EQ(r.RecordCount(), 2u);
  // 8 + 1 bytes for the first text and 2 + 1 for the second; the drained copy below leaves the
  // zero bytes out.
  EXPECT_EQ(r.Used(), 12u);
  RingBatch b = r.Drain();
  EXPECT_EQ(Texts(b), (std::vector<std::string>{"cccccccc", "dd"}));
  EXPECT_EQ(b.records[1].data(), b.records[0].data() + 8) << "one buffer, the texts side by side";
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.RecordCount(), 0u);
  EXPECT_TRUE(r.Drain().records.empty());

  // A record that runs over the end is evicted whole.
  ASSERT_TRUE(r.Write("ffffffffff"));
  // 11 bytes are in use and this record needs 5, one more than the 15 usable.
  ASSERT_TRUE(r.Write("gggg"));
  EXPECT_EQ(r.Evicted(), 1u);
  EXPECT_EQ(Texts(r.Drain()), std::vector<std::string>{"gggg"});
}

TEST(Ring, EvictsWholeOldestRecordsToMakeRoom) {
  // For example, "needs two records" holds 3 * 3 = 9 bytes and adds 11: 20 is too many, 17 after
  // one eviction still is, 14 after two fits.
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> kept;
    size_t evicted;
  } cases[] = {
      {"exactly full", {"aaaa", "bbbb", "cccc"}, {"aaaa", "bbbb", "cccc"}, 0},
      {"one byte short", {"aaaa", "bbbb", "ccccc"}, {"bbbb", "ccccc"}, 1},
      {"needs two records", {"aa", "bb", "cc", "dddddddddd"}, {"cc", "dddddddddd"}, 2},
      {"the largest text empties the ring", {"aa", "bb", "cccccccccccccc"}, {"cccccccccccccc"}, 2},
      {"eviction across the wrap", {"aaaaaaa", "bbbbbbb", "cc", "ddddddd"}, {"cc", "ddddddd"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ring r(16);
    for (const auto& w : c.writes) ASSERT_TRUE(r.Write(w));
    EXPECT_EQ(r.Evicted(), c.evicted);
    EXPECT_EQ(Texts(r.Drain()), c.kept);
  }
}

TEST(Ring, DropsTextsItCannotHold) {
  Ring r(16);
  ASSERT_TRUE(r.Write("keep"));
  EXPECT_FALSE(r.Write(std::string(15, 'x'))) << "longer than size - 2";
  EXPECT_FALSE(r.Write(""));
  // The length is given because a plain literal would end at the zero byte and arrive as "a".
  EXPECT_FALSE(r.Write(std::string("a\0b", 3)));
  EXPECT_EQ(r.Evicted(), 0u) << "a dropped text evicts nothing";
  EXPECT_EQ(Texts(r.Drain()), std::vector<std::string>{"keep"});
}

TEST(Ring, FullSizeKeepsTheNewestSixteenMebibytes) {
  Ring r;
  const std::string big(1 << 20, 'j');  // 1 MiB records: 15 fit with their zero bytes
  for (int i = 0; i < 40; i++) ASSERT_TRUE(r.Write(std::to_string(i % 10) + big));
  // A record takes 1 + 1048576 + 1 bytes; sixteen would need 16777248, more than the 16777215
  // usable. Writes 25 to 39 remain.
  EXPECT_EQ(r.RecordCount(), 15u);
  EXPECT_LT(r.Used(), kRingSize);
  RingBatch b = r.Drain();
  ASSERT_EQ(b.records.size(), 15u);
  EXPECT_EQ(b.records.front()[0], '5') << "record 25 is the oldest kept";
  EXPECT_EQ(b.records.back()[0], '9');

  EXPECT_FALSE(r.Write(std::string(kRingSize - 1, 'x')));
  EXPECT_TRUE(r.Write(std::string(kRingSize - 2, 'x')));
  EXPECT_EQ(r.Free(), 0u);
}

}  // namespace
}  // namespace pivra::telemetry
