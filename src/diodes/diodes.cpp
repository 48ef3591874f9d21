#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

#include "diodes/many_to_one.h"

namespace pivra::diodes::detail {

void ReportCollision() {
  // Outside the JSON log on purpose: the log itself travels through a diode.
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} Diode set collision: consider using a larger diode\n",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // One write, so concurrent reports do not interleave; nothing to do on failure.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace pivra::diodes::detail
