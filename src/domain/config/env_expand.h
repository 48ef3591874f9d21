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
// What expansion makes is bounded by what it produces: the expanded texts of
// one configuration text, each read of an alias counted again, come to at
// most kMaxExpandedBytes together (ScopedExpansionBudget), and a text that
// would pass that is found before its bytes are taken.
//
// Only the keys that say so expand (the readers built on
// ExpandedStringUnmarshaller, static field values, command environments).
// Names are looked up through the EnvLookup installed on the calling thread
// with ScopedEnvLookup, else in the process environment, so tests never touch
// the real one.
//
// Thread-safety: ExpandEnv is pure; the installed look-up and budget are per
// thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/reader.h"
#include "x/error.h"

namespace pivra::config {

// The value of an environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::string ExpandEnv(std::string_view text, const EnvLookup& lookup);

// As ExpandEnv, unless the result would be longer than `limit` bytes: then
// nullopt, with no more than `limit` bytes of it ever held.
std::optional<std::string> ExpandEnvWithin(std::string_view text, const EnvLookup& lookup, size_t limit);

// The YAML reader's own limit on a text (YAMLLimits::max_text_bytes), so an
// expanded configuration holds no more than the reader would take as written.
inline constexpr size_t kMaxExpandedBytes = size_t{8} << 20;

// The values of `values`, in its order, expanded within kMaxExpandedBytes
// for them all: the static fields and command environments that expand when
// they are set up rather than read. Past it an error, before the bytes are
// taken.
std::expected<std::vector<std::string>, Error> ExpandValues(const std::map<std::string, std::string>& values,
                                                            const EnvLookup& lookup);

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

// Holds the texts the expanding readers make on this thread until the scope
// ends to `bytes` together. A text that would pass what is left reads as
// empty with a problem at its key, once per scope: the texts after it read as
// empty too, but without a problem each. Without a scope each text has a
// budget of its own.
class ScopedExpansionBudget {
 public:
  explicit ScopedExpansionBudget(size_t bytes = kMaxExpandedBytes);
  ~ScopedExpansionBudget();
  ScopedExpansionBudget(const ScopedExpansionBudget&) = delete;
  ScopedExpansionBudget& operator=(const ScopedExpansionBudget&) = delete;

  // Expands `text` within what is left and takes its size from it.
  Result<std::string> Expand(std::string text, const Path& path, const EnvLookup& lookup);

 private:
  size_t limit_;
  size_t left_;
  bool exceeded_ = false;
  ScopedExpansionBudget* previous_;
};

// Text, then expansion with CurrentEnvLookup within the thread's
// ScopedExpansionBudget (also after a problem, when the text is empty and
// stays so).
Result<std::string> ExpandedStringUnmarshaller(const YAMLValue& v, const Path& path);

}  // namespace pivra::config
