// Log levels and their text forms.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "x/error.h"

namespace pivra::pivralog {

enum class Level : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  None = 6,      // a line without a level
  Disabled = 7,  // switches output off
};

// "trace" … "panic", "disabled"; "" for None and for other orders.
std::string_view LevelName(Level l);

// Case-insensitive level names ("" is None), else a decimal order from -128
// to 127. Failures give None and "Out-Of-Bounds Level: '%d', defaulting to
// NoLevel" or "Unknown Level String: '%s', defaulting to NoLevel".
std::pair<Level, Error> ParseLevel(std::string_view text);

}  // namespace pivra::pivralog
