// The configuration's log level as the agent log's level.
#include "domain/config/log_level.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivra::config {
namespace {

using pivralog::Level;

TEST(ToZeroLogLevel, MapsEachReadableTextAndSwitchesOffTheRest) {
  struct Case {
    std::string text;
    Level want;
  };
  const std::vector<Case> cases = {
      {"trace", Level::Trace},       {"debug", Level::Debug},     {"info", Level::Info},
      {"warn", Level::Warn},         {"error", Level::Error},     {"fatal", Level::Fatal},
      {"panic", Level::Panic},       {"disabled", Level::Disabled},
      // Never let through by the reader, but must not turn into a real level.
      {"", Level::Disabled},         {"INFO", Level::Disabled},   {"warning", Level::Disabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToZeroLogLevel(LogLevel(c.text)), c.want);
  }
}

}  // namespace
}  // namespace pivra::config
