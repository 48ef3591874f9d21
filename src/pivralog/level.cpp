/*
 * Maps levels to their text and back. Parsing tries the names first and a decimal order second,
 * and reports a failure beside Level::None.
 */
#include "pivralog/level.h"

#include <charconv>
#include <fmt/format.h>

#include <strings.h>

namespace pivra::pivralog {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    case Level::Disabled: return "disabled";
    default: return "";
  }
}

std::pair<Level, Error> ParseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"fatal", Level::Fatal},
      {"panic", Level::Panic}, {"disabled", Level::Disabled}, {"", Level::None},
  };
  for (const auto& [name, level] : kNames) {
    // The sizes are compared first because strncasecmp sees only the given length: "information"
    // would otherwise match "info". Empty text matches the "" entry and gives None without an
    // error.
    if (name.size() == text.size() && strncasecmp(name.data(), text.data(), name.size()) == 0) return {level, {}};
  }
  // A decimal integer is the order itself. Like Go's Atoi: one optional
  // sign, digits only; a number too large for 64 bits is not a number.
  std::string_view num = text;
  // from_chars reads a leading '-' but not a '+', so the plus is removed by hand.
  if (num.starts_with('+')) {
    num.remove_prefix(1);
    if (num.starts_with('-')) num = {};  // "+-1" is not a number
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (!num.empty() && ec == std::errc() && end == num.data() + num.size()) {
    // Checked before the cast, since Level holds 8 bits: "42" becomes an unnamed level 42, while
    // "200" is out of bounds.
    if (n >= -128 && n <= 127) return {static_cast<Level>(n), {}};
    return {Level::None, Errorf("Out-Of-Bounds Level: '{}', defaulting to NoLevel", n)};
  }
  return {Level::None, Errorf("Unknown Level String: '{}', defaulting to NoLevel", text)};
}

}  // namespace pivra::pivralog
