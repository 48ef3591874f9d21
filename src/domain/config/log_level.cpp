#include "domain/config/log_level.h"

#include <string_view>

namespace pivra::config {

pivralog::Level ToZeroLogLevel(const LogLevel& level) {
  using pivralog::Level;
  const std::string_view text = level;
  // Exact texts only: the reader already refused any other spelling.
  if (text == "trace") return Level::Trace;
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  if (text == "fatal") return Level::Fatal;
  if (text == "panic") return Level::Panic;
  return Level::Disabled;
}

}  // namespace pivra::config
