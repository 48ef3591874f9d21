/*
 * Formats a nanosecond timestamp as RFC 3339 text in the process's local time zone.
 */
#include "x/rfc3339.h"

#include <time.h>

#include <cstdint>

#include <fmt/format.h>

namespace pivra::x {

std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> t, bool withFraction) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // and fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (withFraction && frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    // 500000000 becomes "5"; frac is not zero, so a digit always remains.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -12600 seconds gives -03:30.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace pivra::x
