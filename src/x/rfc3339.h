// RFC 3339 time texts in the local zone, "Z" when the zone is UTC:
//
//   FormatRFC3339(t, true)   -> "2024-05-01T12:00:00.5+02:00" (fraction of
//                               a second, trailing zeros dropped)
//   FormatRFC3339(t, false)  -> "2024-05-01T12:00:00+02:00" (whole seconds,
//                               the fraction cut off)
//
// Thread-safety: pure function (reads the process's zone through
// localtime_r).
#pragma once

#include <chrono>
#include <string>

namespace pivra::x {

std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> t, bool withFraction);

}  // namespace pivra::x
