// Go-style duration texts read back: the counterpart of FormatDuration
// (gofmt.h), for flags such as "--poll 500ms".
//
//   ParseDuration("1m30s")  -> 90s
//   ParseDuration("-1.5h")  -> -5400s
//   ParseDuration("500us"), ParseDuration("500µs") -> 500us
//
// A duration is an optional sign and one or more decimal numbers, each with
// an optional fraction and a unit: "ns", "us" ("µs", "μs"), "ms", "s", "m",
// "h"; "0" alone needs no unit. Errors are Go's texts byte for byte:
// "time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"". Values beyond the range of
// int64 nanoseconds are invalid.
//
// Thread-safety: pure function.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "x/error.h"

namespace pivra::x {

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view s);

}  // namespace pivra::x
