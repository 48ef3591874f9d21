// Environment references in configuration texts: "${NAME}" and "$NAME".
//
// One pass, no escape, no recursion into the values put in:
//   ${NAME}   NAME is everything up to the first "}"
//   $NAME     NAME is the longest run of ASCII letters, digits and "_"
//   $* $# $$ $@ $! $? $- and $0..$9 name that one character, braced too
//             ("${1}"), so "$$" looks up a variable called "$"
//   unset     replaced by the empty text
//   "$" last, or before any other character ("$ ", "$/"): kept as written
//   "${}"     removed; "${" with no "}" after it: those two removed
//
// Only the keys that say so expand (the readers built on
// ExpandedStringUnmarshaller, static field values, command environments).
// Names are looked up through the EnvLookup installed on the calling thread
// with ScopedEnvLookup, else in the process environment, so tests never touch
// the real one.
//
// Thread-safety: ExpandEnv is pure; the installed look-up is per thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/reader.h"

namespace pivra::config {

// The value of an environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::string ExpandEnv(std::string_view text, const EnvLookup& lookup);

// getenv.
std::optional<std::string> ProcessEnv(std::string_view name);

// The look-up expanding readers use on this thread: the innermost
// ScopedEnvLookup, else ProcessEnv.
const EnvLookup& CurrentEnvLookup();

// Installs `lookup` for the expanding readers that run on this thread until
// the scope ends.
class ScopedEnvLookup {
 public:
  explicit ScopedEnvLookup(EnvLookup lookup);
  ~ScopedEnvLookup();
  ScopedEnvLookup(const ScopedEnvLookup&) = delete;
  ScopedEnvLookup& operator=(const ScopedEnvLookup&) = delete;

 private:
  EnvLookup lookup_;
  const EnvLookup* previous_;
};

// A reference to a variable that was not set, and the key it was met in.
struct UnsetVariable {
  std::string name;
  std::string path;
  friend bool operator==(const UnsetVariable&, const UnsetVariable&) = default;
};

// Collects, until the scope ends, the unset variables the expanding readers
// meet on this thread (each name and key once, in the order met). The
// readers' results are the same with or without it.
class ScopedUnsetVariables {
 public:
  ScopedUnsetVariables();
  ~ScopedUnsetVariables();
  ScopedUnsetVariables(const ScopedUnsetVariables&) = delete;
  ScopedUnsetVariables& operator=(const ScopedUnsetVariables&) = delete;

  void Add(UnsetVariable v);
  const std::vector<UnsetVariable>& Found() const { return found_; }

 private:
  std::vector<UnsetVariable> found_;
  ScopedUnsetVariables* previous_;
};

// Text, then expansion with CurrentEnvLookup (also after a problem, when the
// text is empty and stays so).
Result<std::string> ExpandedStringUnmarshaller(const YAMLValue& v, const Path& path);

}  // namespace pivra::config
