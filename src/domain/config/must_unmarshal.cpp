/*
 * Builds the text reporting a bad built-in default, prints it to standard error and ends the
 * process with status 2.
 */
#include "domain/config/must_unmarshal.h"

#include <cstdio>
#include <cstdlib>

namespace pivra::config {

std::string DefaultConstructionMessage(std::string_view type_name, const Problems& problems) {
  return fmt::format("Could not create default config value for type {}:\n\n{}", type_name, problems.String());
}

void StopOnBadDefault(std::string_view type_name, const Problems& problems) {
  std::string msg = DefaultConstructionMessage(type_name, problems);
  msg += '\n';
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  // _Exit need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace pivra::config
