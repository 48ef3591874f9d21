// The batch encoding: the worked example byte for byte, grouping by field
// chain, and every way decoding fails.
#include "queue/diskqueue/encoding.h"

#include <gtest/gtest.h>

#include "domain/fields.h"
#include "queue/diskqueue/file.h"

namespace pivra::diskqueue {
namespace {

domain::FieldsPtr node(std::vector<std::pair<std::string, std::string>> visible,
                       std::vector<std::pair<std::string, std::string>> internal = {}, domain::FieldsPtr base = {}) {
  domain::FieldsBuilder b;
  b.Base(std::move(base));
  for (auto& [k, v] : visible) b.Add(k, v);
  for (auto& [k, v] : internal) b.AddInternal(k, v);
  return b.Result();
}

// Consecutive events given the same FieldsPtr form one group when encoded; a null pointer stands
// for an event without fields.
domain::EventBatchPtr batch(std::vector<std::pair<std::string, domain::FieldsPtr>> events) {
  domain::MultiEventBatchBuilder b;
  for (auto& [line, f] : events) b.AppendLine(line, f);
  return b.Result();
}

std::vector<uint8_t> encode(const domain::EventBatch& b) {
  std::vector<uint8_t> out;
  EncodeBatch(out, b);
  // Every batch encoded through this helper also checks that the size computed in advance matches
  // the bytes written.
  EXPECT_EQ(static_cast<int64_t>(out.size()), CalculateEncodedSize(b));
  return out;
}

TEST(Encoding, WorkedExampleByteForByte) {
  auto f = node({{"k", "v"}}, {{"t", "u"}});
  auto b = batch({{"ab", f}, {"c", f}});
  // Numbers are four bytes, big-endian. 0x26 is 38, the length of what follows it. 0xF0 opens a
  // visible field and 0xF1 an internal one, each 11 bytes here: the mark, then key and value with
  // their lengths. 0xF2 ends the fields and is followed by the event count, 5 bytes together. The
  // lines "ab" and "c" take 6 and 5: 11 + 11 + 5 + 11 = 38.
  const std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x26, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x6B, 0x00, 0x00, 0x00, 0x01,
                                     0x76, 0xF1, 0x00, 0x00, 0x00, 0x01, 0x74, 0x00, 0x00, 0x00, 0x01, 0x75, 0xF2, 0x00,
                                     0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62, 0x00, 0x00, 0x00, 0x01, 0x63};
  EXPECT_EQ(encode(*b), want);

  DecodeResult r = DecodeBatch(want);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.rest.empty());
  ASSERT_EQ(r.batch->Count(), 2);
  EXPECT_EQ(r.batch->Event(0).line, "ab");
  EXPECT_EQ(r.batch->Event(1).line, "c");
  EXPECT_EQ(r.batch->Event(0).fields, r.batch->Event(1).fields);
  EXPECT_EQ(domain::Get(r.batch->Event(0).fields, "k").first, "v");
  EXPECT_EQ(domain::GetInternal(r.batch->Event(0).fields, "t").first, "u");
  // The layout has no place for a collection time, so a decoded batch comes back without one.
  EXPECT_FALSE(r.batch->Info().HasCollectedAt());
  EXPECT_EQ(r.batch->ByteSize(), b->ByteSize());
}

TEST(Encoding, GroupsFollowRunsOfOneChainAndKeepShadowedFields) {
  auto older = node({{"k", "old"}});
  auto a = node({{"k", "new"}}, {}, older);
  auto b = node({{"x", "y"}});
  // Five events make four groups: "1" and "2" together, then "3", "4" and the empty line alone.
  // "4" does not rejoin the first group, although it has the same fields, because "3" stands
  // between.
  auto in = batch({{"1", a}, {"2", a}, {"3", b}, {"4", a}, {"", nullptr}});
  const auto bytes = encode(*in);
  std::vector<domain::EventBatchPtr> out;
  std::span<const uint8_t> rest = bytes;
  for (;;) {
    DecodeResult r = DecodeBatch(rest);
    if (r.err == ErrEOF) break;
    ASSERT_FALSE(r.err) << r.err.Message();
    out.push_back(std::move(r.batch));
    rest = r.rest;
  }
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->Count(), 2);
  EXPECT_EQ(out[1]->Count(), 1);
  EXPECT_EQ(out[2]->Count(), 1);
  EXPECT_EQ(domain::Get(out[0]->Event(0).fields, "k").first, "new");
  // Both values of "k" survive encoding; Get finds the newer one, but the older still counts.
  EXPECT_EQ(domain::Count(out[0]->Event(0).fields), 2);
  EXPECT_EQ(out[3]->Event(0).line, "");
  EXPECT_EQ(domain::Count(out[3]->Event(0).fields), 0);
  int64_t size = 0;
  for (auto& b2 : out) size += b2->ByteSize();
  EXPECT_EQ(size, in->ByteSize());
}

TEST(Encoding, EmptyBatchEncodesToNothing) {
  auto empty = batch({});
  EXPECT_TRUE(encode(*empty).empty());
  // No bytes at all is a regular end, which the loop above relies on to stop; one to three stray
  // bytes would not be.
  EXPECT_EQ(DecodeBatch({}).err, ErrEOF);
}

TEST(Encoding, ConcatenatedEncodingsDecodeOneGroupAtATime) {
  auto first = encode(*batch({{"a", nullptr}}));
  auto second = encode(*batch({{"b", node({{"k", "v"}})}}));
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  DecodeResult r = DecodeBatch(both);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::vector<uint8_t>(r.rest.begin(), r.rest.end()), second);
}

TEST(Encoding, DecodingFailures) {
  auto good = encode(*batch({{"one", node({{"k", "v"}})}, {"two", {}}, {"three", {}}}));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;
  };
  // Announces 100 bytes, but only 50 follow the four of the length.
  std::vector<uint8_t> longer = {0, 0, 0, 100};
  longer.resize(54);
  std::vector<uint8_t> wrongEnd = {0, 0, 0, 5, 0xF3, 0, 0, 0, 0};
  std::vector<uint8_t> cutItem = {0, 0, 0, 4, 0xF0, 0, 0, 0};
  std::vector<uint8_t> noCount = {0, 0, 0, 3, 0xF2, 0, 0};
  // The length 20 is right: 5 bytes for the mark and count, 5 each for "a" and "b", and 5 for the
  // third event, which claims five bytes of text but has one left in the group.
  std::vector<uint8_t> cutThird = {0, 0, 0, 20, 0xF2, 0, 0, 0, 3, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 0, 0, 5, 'c'};
  cutThird.push_back(0x77);  // the rest after the group
  const Case cases[] = {
      {"three bytes", {0, 0, 0}, ErrInvalidEncoding},
      {"length past the end", longer, ErrInvalidEncoding},
      {"fields end in another byte", wrongEnd, ErrInvalidEncoding},
      {"incomplete field item", cutItem, ErrInvalidEncoding},
      {"no event count", noCount, ErrUnexpectedEnd},
      {"cut inside the third event", cutThird, ErrUnexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeResult r = DecodeBatch(c.bytes);
    EXPECT_EQ(r.err, c.want) << r.err.Message();
    EXPECT_EQ(r.batch, nullptr);
    if (c.name == std::string("cut inside the third event")) {
      // Even on this failure the rest starts after the whole group, so the extra byte is neither
      // read into the third event nor lost.
      EXPECT_EQ(r.rest.size(), 1u);
    }
  }
  EXPECT_FALSE(DecodeBatch(good).err);
}

}  // namespace
}  // namespace pivra::diskqueue
