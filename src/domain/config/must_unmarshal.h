// Built-in defaults are configuration values read through the key's own
// reader once at start. MustUnmarshal keeps the value when the reader found
// nothing at all; any problem, a warning too, means the built-in literal is
// wrong, and the process stops at once with
//
//   Could not create default config value for type <type>:
//
//     - <path>: <message> (Error)
//
// on standard error (exit status 2). A configuration file can never cause it.
//
// Thread-safety: call during start-up, before other threads run.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "domain/config/reader.h"
#include "domain/optional/type_name.h"

namespace pivra::config {

// The message MustUnmarshal stops with.
std::string DefaultConstructionMessage(std::string_view type_name, const Problems& problems);

// Writes the message to standard error and ends the process.
[[noreturn]] void StopOnBadDefault(std::string_view type_name, const Problems& problems);

template <class T>
T MustUnmarshal(T value, const Problems& problems) {
  if (!problems.empty()) StopOnBadDefault(optional::TypeName<T>(), problems);
  return value;
}

template <class T>
T MustUnmarshal(Result<T> r) {
  return MustUnmarshal(std::move(r.value), r.problems);
}

}  // namespace pivra::config
