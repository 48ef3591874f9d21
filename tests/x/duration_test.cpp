/*
 * Checks ParseDuration from three sides: accepted texts must give exact nanosecond counts,
 * malformed or overflowing ones must give fixed error messages, and whatever FormatDuration writes
 * must read back to the same count.
 */
#include "x/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "x/gofmt.h"

namespace pivra::x {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, ReadsGoDurations) {
  const struct {
    const char* in;
    // Parts add up, in nanoseconds: 1h2m3s is 3723 s and 4ms5us6ns is 4005006 ns, together
    // 3723004005006. A repeated unit adds as well, so 3s3s is 6 s.
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5000000000},
      {"-1s", -1000000000},
      {"+2ms", 2000000},
      {"500us", 500000},
      {"500\u00b5s", 500000},
      {"500\u03bcs", 500000},
      {"7ns", 7},
      {"1m30s", 90000000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"1.5h", 5400000000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"0.000000001s", 1},
      {"0.1234567891s", 123456789},  // digits below a nanosecond are cut
      {"3s3s", 6000000000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Stops the test before count() is read from a failed result; the streamed error() is
    // evaluated only when the check fails.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

TEST(ParseDuration, RefusesWithGoTexts) {
  const struct {
    const char* in;
    // Non-ASCII bytes of the input appear as \x escapes in the message. The limit depends on the
    // sign: 9223372036854775808ns is refused here, while the same digits after a minus are
    // accepted above.
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {".s", "time: invalid duration \".s\""},
      {"-.s", "time: invalid duration \"-.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1\u00e9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"\"1s", "time: invalid duration \"\\\"1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775807s", "time: invalid duration \"9223372036854775807s\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"5000000h5000000h", "time: invalid duration \"5000000h5000000h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
  // The minimum has no positive counterpart in int64_t, so neither direction can handle it by
  // negating a signed count. The value 1500 is written with a micro sign, which the parser must
  // therefore accept.
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{2500000}, int64_t{61000000000}, int64_t{-3723004005006},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    const std::string text = FormatDuration(nanoseconds(ns));
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(d->count(), ns) << text;
  }
}

}  // namespace
}  // namespace pivra::x
