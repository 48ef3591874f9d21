/*
 * Pins down the exact bytes and text the state database writes for checkpoint keys, identity keys,
 * positions and identity values, and what its readers accept in return. Most tests are tables: a
 * value is encoded and compared with a literal, then often decoded again to prove the round trip,
 * while malformed input must give nullopt or an error. Times are formatted in the local zone, so
 * the tests that write them set TZ first. A change that breaks one of these literals also changes
 * how existing files are read or written.
 */
#include "database/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/time_zone.h"

namespace pivra::database {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(DatabaseEncoding, CheckpointKeyBytes) {
  struct Case {
    domain::CheckpointKey key;
    std::string bytes;
  };
  // Even an empty field writes its two length bytes, so three empty fields make six zero bytes.
  // The 300-character field shows the byte order: 300 is 0x012c, stored as 01 2c.
  const Case cases[] = {
      {{"file", "app", ""}, "\x00\x04" "file" "\x00\x03" "app" "\x00\x00"s},
      {{"journald", "j", ""}, "\x00\x08" "journald" "\x00\x01" "j" "\x00\x00"s},
      {{"", "", ""}, "\x00\x00\x00\x00\x00\x00"s},
      {{"file", "s", std::string(300, 'i')}, "\x00\x04" "file" "\x00\x01" "s" "\x01\x2c"s + std::string(300, 'i')},
  };
  for (const auto& c : cases) {
    auto got = EncodeCheckpointKey(c.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.bytes);
    EXPECT_EQ(DecodeCheckpointKey(c.bytes), std::optional(c.key));
  }
  // 2+4 for "file", 2+3 for "app" and 2 for the empty field make 13; the next line is 2+8, 2+1 and
  // 2, which makes 15.
  EXPECT_EQ(EncodeCheckpointKey({"file", "app", ""})->size(), 13u);
  EXPECT_EQ(EncodeCheckpointKey({"journald", "j", ""})->size(), 15u);
}

TEST(DatabaseEncoding, CheckpointKeyLimitsAndBadBytes) {
  // 65535 is the largest length two bytes can hold; one more is refused and not cut short. The
  // limit applies to the identifier as well as the name.
  EXPECT_TRUE(EncodeCheckpointKey({"file", std::string(65535, 'n'), ""}).has_value());
  EXPECT_FALSE(EncodeCheckpointKey({"file", std::string(65536, 'n'), ""}).has_value());
  EXPECT_FALSE(EncodeCheckpointKey({"file", "", std::string(70000, 'i')}).has_value());

  // Each entry stops short of what its length bytes promise. The s suffix matters, as a plain C
  // string would end at the first zero byte.
  const std::string bad[] = {
      ""s,
      "\x00"s,
      "\x00\x04" "fil"s,                            // field shorter than its length
      "\x00\x04" "file" "\x00\x03" "app"s,          // no third field
      "\x00\x04" "file" "\x00\x03" "app" "\x00"s,   // half a length
      "\x00\x04" "file" "\x00\x03" "app" "\x00\x02" "x"s,
  };
  // Prints the size on failure because the bytes themselves are not readable text.
  for (const auto& b : bad) EXPECT_EQ(DecodeCheckpointKey(b), std::nullopt) << b.size();
  // Bytes after the third field are ignored.
  EXPECT_EQ(DecodeCheckpointKey("\x00\x01" "a" "\x00\x01" "b" "\x00\x01" "c" "tail"s),
            std::optional(domain::CheckpointKey{"a", "b", "c"}));
}

TEST(DatabaseEncoding, IdentityKeyBytes) {
  // The size comes first although Value is the first member: 256 gives 01 00, then the value 1
  // fills eight bytes, high byte first.
  EXPECT_EQ(EncodeIdentityKey({.Value = 1, .Size = 256}), "\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01"s);
  EXPECT_EQ(EncodeIdentityKey({.Value = 0x0102030405060708, .Size = 0xfffe}),
            "\xff\xfe\x01\x02\x03\x04\x05\x06\x07\x08"s);
  EXPECT_EQ(EncodeIdentityKey({}).size(), kIdentityKeySize);
}

TEST(DatabaseEncoding, PositionJSON) {
  struct Case {
    domain::Position pos;
    std::string json;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.Offset = 20}, R"({"offset":20})"},
      {{.Cursor = "s=1"}, R"({"cursor":"s=1"})"},
      {{.Offset = -1, .Cursor = "c", .Bookmark = "b", .Timestamp = 1700000000000},
       R"({"offset":-1,"cursor":"c","bookmark":"b","timestamp":1700000000000})"},
      {{.Bookmark = "<a&b>\"\n"}, R"({"bookmark":"\u003ca\u0026b\u003e\"\n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodePosition(c.pos), c.json);
    // Reading the text back must restore the omitted members to their defaults and undo the
    // escapes.
    auto back = DecodePosition(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error().Message();
    EXPECT_EQ(*back, c.pos) << c.json;
  }
}

TEST(DatabaseEncoding, PositionReading) {
  struct Case {
    const char* json;
    std::optional<domain::Position> want;  // nullopt: an error
  };
  // Unknown members are skipped and names are case-sensitive, so "Cursor" does not set the cursor.
  // null, for a member or the whole text, leaves defaults. A wrong type, a fraction or an offset
  // one past the largest signed 64-bit value is an error, as is truncated or empty input.
  const Case cases[] = {
      {R"({"cursor":"s=1"})", domain::Position{.Cursor = "s=1"}},
      {R"({"offset":7,"extra":{"x":[1,2]},"Cursor":"other"})", domain::Position{.Offset = 7}},
      {R"({"offset":null,"cursor":null})", domain::Position{}},
      {"null", domain::Position{}},
      {R"({"offset":9223372036854775807})", domain::Position{.Offset = 9223372036854775807}},
      {R"({"offset":9223372036854775808})", std::nullopt},
      {R"({"offset":1.5})", std::nullopt},
      {R"({"offset":"5"})", std::nullopt},
      {R"({"cursor":5})", std::nullopt},
      {R"({"timestamp":true})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"offset":5)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodePosition(c.json);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      EXPECT_FALSE(got.has_value()) << c.json;
    }
  }
}

// Gives these tests SetTZ; the ones that do not depend on the zone use plain TEST.
class DatabaseTimeZone : public testing::TimeZoneTest {};

TEST_F(DatabaseTimeZone, RFC3339NanoInTheLocalZone) {
  const rt::Time t0{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s};
  struct Case {
    const char* tz;
    rt::Time t;
    const char* want;
  };
  // POSIX TZ strings count offsets west of UTC as positive, so "XST-5:30" is +05:30 and 03:04:05
  // becomes 08:34:05, while "XST5" falls back to 22:04:05 on the day before. Trailing zeros of the
  // fraction are dropped: 120 ms is ".12", and a whole second has no fraction.
  const Case cases[] = {
      {"UTC0", t0, "2024-01-02T03:04:05Z"},
      {"UTC0", t0 + 500ms, "2024-01-02T03:04:05.5Z"},
      {"UTC0", t0 + 123456789ns, "2024-01-02T03:04:05.123456789Z"},
      {"UTC0", t0 + 1ns, "2024-01-02T03:04:05.000000001Z"},
      {"XST-5:30", t0 + 120ms, "2024-01-02T08:34:05.12+05:30"},
      {"XST3", t0, "2024-01-02T00:04:05-03:00"},
      {"XST5", t0, "2024-01-01T22:04:05-05:00"},
  };
  for (const auto& c : cases) {
    SetTZ(c.tz);
    std::string got = FormatRFC3339Nano(c.t);
    EXPECT_EQ(got, c.want) << c.tz;
    // The validator has to accept whatever the formatter writes, or stored identities would be
    // unreadable.
    EXPECT_TRUE(IsRFC3339(got)) << got;
  }
  SetTZ("UTC0");
  EXPECT_EQ(EncodeIdentityValue("id-1", t0 + 1ms), R"({"lastSeen":"2024-01-02T03:04:05.001Z","id":"id-1"})");
}

TEST(DatabaseEncoding, RFC3339Validation) {
  // Covers a real leap day, a fraction that ends in zeros and offsets that are not whole hours.
  const char* good[] = {"2024-02-29T23:59:59Z", "2023-12-31T00:00:00.1+14:00", "2000-01-01T00:00:00-00:30",
                        "1999-06-30T12:00:00.000000000Z"};
  // The day is checked against the month and year, so 29 February 2023 fails. Second 60, a
  // lowercase z, an offset without its colon, a dot with no digits and trailing text are refused
  // too.
  const char* bad[] = {"2023-02-29T00:00:00Z",  "2024-13-01T00:00:00Z",  "2024-01-01 00:00:00Z",
                       "2024-01-01T24:00:00Z",  "2024-01-01T00:60:00Z",  "2024-01-01T00:00:60Z",
                       "2024-01-01T00:00:00",   "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100",
                       "2024-01-01T00:00:00z",  "24-01-01T00:00:00Z",    "2024-01-01T00:00:00Zx",
                       "2024-01-01T00:00:00+24:00", ""};
  for (const char* s : good) EXPECT_TRUE(IsRFC3339(s)) << s;
  for (const char* s : bad) EXPECT_FALSE(IsRFC3339(s)) << s;
}

TEST(DatabaseEncoding, IdentityValueReading) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  };
  // Members may come in either order. A missing lastSeen is accepted and a missing id reads as an
  // empty string, but a lastSeen that is present and invalid rejects the whole value, even with a
  // good id.
  const Case cases[] = {
      {R"({"lastSeen":"2024-01-02T03:04:05.5+01:00","id":"abc"})", "abc"},
      {R"({"id":"abc","lastSeen":"2024-01-02T03:04:05Z","more":1})", "abc"},
      {R"({"id":"abc"})", "abc"},
      {R"({"lastSeen":"2024-01-02T03:04:05Z"})", ""},
      {R"({"lastSeen":"yesterday","id":"abc"})", std::nullopt},
      {R"({"lastSeen":5,"id":"abc"})", std::nullopt},
      {R"({"lastSeen":"2024-01-02T03:04:05Z","id":5})", std::nullopt},
      {R"("abc")", std::nullopt},
      {"null", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeIdentityValue(c.json), c.want) << c.json;
}

// A short file's identity carries its mark in a member that readers of
// the plain form skip.
TEST_F(DatabaseTimeZone, ShortFileIdentityValue) {
  SetTZ("UTC0");
  const rt::Time t0{std::chrono::seconds(1704164645)};
  // Inode is the largest unsigned 64-bit value, so a detour through a signed or floating-point
  // number would show.
  const ShortFileMark mark{.Dev = 2049, .Inode = 18446744073709551615u, .Birth = 1704164645000000001,
                           .Length = 23, .Sum = 0x00ff};
  const std::string json = EncodeIdentityValue("id-1", t0, &mark);
  // The sum is written as a string of 16 hex digits padded with zeros, so 0xff becomes
  // "00000000000000ff"; the other mark members are plain numbers.
  EXPECT_EQ(json, R"({"lastSeen":"2024-01-02T03:04:05Z","id":"id-1","short":{"dev":2049,)"
                  R"("inode":18446744073709551615,"birth":1704164645000000001,"length":23,"sum":"00000000000000ff"}})");
  EXPECT_EQ(DecodeIdentityValue(json), "id-1");
  EXPECT_EQ(DecodeIdentity({7, 0}, json), (Identity{7, 0, "id-1", mark}));

  // A missing birth reads as 0, but a missing dev, a negative dev or a sum shorter than 16 digits
  // drops the mark and keeps the ID. A bad lastSeen still rejects everything.
  const struct {
    const char* json;
    std::optional<Identity> want;
  } cases[] = {
      {R"({"lastSeen":"2024-01-02T03:04:05Z","id":"a"})", Identity{7, 0, "a"}},
      {R"({"lastSeen":"2024-01-02T03:04:05Z","id":"a","short":{"dev":1,"inode":2,"length":3,"sum":"000000000000000f"}})",
       Identity{7, 0, "a", ShortFileMark{1, 2, 0, 3, 15}}},
      // A mark that cannot be read is no mark; the ID stays readable.
      {R"({"lastSeen":"2024-01-02T03:04:05Z","id":"a","short":{"dev":1,"inode":2,"length":3,"sum":"f"}})",
       Identity{7, 0, "a"}},
      {R"({"lastSeen":"2024-01-02T03:04:05Z","id":"a","short":{"dev":-1,"inode":2,"length":3,"sum":"000000000000000f"}})",
       Identity{7, 0, "a"}},
      {R"({"lastSeen":"2024-01-02T03:04:05Z","id":"a","short":{"inode":2,"length":3,"sum":"000000000000000f"}})",
       Identity{7, 0, "a"}},
      {R"({"lastSeen":"2024-01-02T03:04:05Z","id":"a","short":5})", Identity{7, 0, "a"}},
      {R"({"lastSeen":"yesterday","id":"a","short":{"dev":1,"inode":2,"length":3,"sum":"000000000000000f"}})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeIdentity({7, 0}, c.json), c.want) << c.json;
}

TEST(DatabaseEncoding, LogForms) {
  EXPECT_EQ(CheckpointKeyJSON({"file", "a\"b", "id"}),
            R"({"SourceType":"file","SourceName":"a\"b","SourceIdentifier":"id"})");
  // The value is printed as an unsigned integer with all its digits.
  EXPECT_EQ(IdentityKeyJSON({.Value = 18446744073709551615u, .Size = 256}),
            R"({"Value":18446744073709551615,"Size":256})");
  // Two lowercase digits per byte, leading zeros kept; the letter a is 61. The literal is split so
  // that a is not read as part of the \xff escape.
  EXPECT_EQ(HexBytes("\x00\x0f\xf0\xff" "a"s), "000ff0ff61");
}

}  // namespace
}  // namespace pivra::database
