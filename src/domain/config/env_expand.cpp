/*
 * Expands environment references in one left-to-right pass while bounding the bytes produced.
 * ExpandEnvWithin does the scanning, ReadReference measures what follows each dollar sign, and the
 * other expanding functions build on them, differing in where their limit comes from. The scoped
 * classes install themselves in per-thread pointers and put the previous value back on
 * destruction, so scopes must end in reverse order on the thread that began them.
 * ExpandedStringUnmarshaller picks up whatever those pointers hold.
 */
#include "domain/config/env_expand.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "domain/config/scalars.h"

namespace pivra::config {

namespace {

bool IsSpecialName(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return true;
  }
  return false;
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" at the start of s (s not empty) and how many bytes of
// s the reference takes. An empty name with width 0 is no reference at all;
// with a width it is broken syntax, dropped from the text.
struct Reference {
  std::string_view name;
  // The dollar sign itself is not counted: for "${HOME}/x" the name is HOME and the width 6.
  size_t width;
};

Reference ReadReference(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialName(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Only the brace is consumed, so the rest stays as text: "${abc" becomes "abc".
    return {{}, 1};  // "${" never closed
  }
  // Tested before the name run, so "$12" names "1" and leaves "2" as text.
  if (IsSpecialName(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) i++;
  return {s.substr(0, i), i};
}

thread_local const EnvLookup* current_lookup = nullptr;
thread_local ScopedUnsetVariables* current_unset = nullptr;
thread_local ScopedExpansionBudget* current_budget = nullptr;

}  // namespace

std::string ExpandEnv(std::string_view text, const EnvLookup& lookup) {
  // No text held in memory can pass the largest size_t, so the optional is always filled.
  return *ExpandEnvWithin(text, lookup, std::numeric_limits<size_t>::max());
}

std::optional<std::string> ExpandEnvWithin(std::string_view text, const EnvLookup& lookup, size_t limit) {
  std::string out;
  // Every piece is measured before it is appended, so `out` never grows
  // past the limit however often a long value is named.
  auto append = [&](std::string_view piece) {
    // Since out never exceeds the limit, the subtraction cannot wrap, whereas adding the two sizes
    // could.
    if (piece.size() > limit - out.size()) return false;
    out.append(piece);
    return true;
  };
  size_t done = 0;  // text[0, done) has been dealt with
  // Stopping one byte early gives ReadReference a non-empty rest and leaves a final "$" to the
  // tail.
  for (size_t j = 0; j + 1 < text.size(); j++) {
    if (text[j] != '$') continue;
    if (!append(text.substr(done, j - done))) return std::nullopt;
    Reference ref = ReadReference(text.substr(j + 1));
    if (!ref.name.empty()) {
      if (auto value = lookup(ref.name); value && !append(*value)) return std::nullopt;
    } else if (ref.width == 0) {
      if (!append("$")) return std::nullopt;
    }
    // In "a$B-c" j goes from 1 to 2 and done becomes 3, so scanning and copying both resume at
    // "-".
    j += ref.width;
    done = j + 1;
  }
  // Any reference would have moved done to at least 1, so the text holds none and is copied whole.
  if (done == 0) {
    if (text.size() > limit) return std::nullopt;
    return std::string(text);
  }
  if (!append(text.substr(done))) return std::nullopt;
  return out;
}

std::expected<std::vector<std::string>, Error> ExpandValues(const std::map<std::string, std::string>& values,
                                                            const EnvLookup& lookup) {
  std::vector<std::string> out;
  out.reserve(values.size());
  size_t left = kMaxExpandedBytes;
  for (const auto& [key, value] : values) {
    std::optional<std::string> expanded = ExpandEnvWithin(value, lookup, left);
    if (!expanded) {
      return std::unexpected(
          Errorf("the values with their environment variables expanded come to more than {} bytes", kMaxExpandedBytes));
    }
    // The expanded size is at most what was left, so this cannot wrap.
    left -= expanded->size();
    out.push_back(std::move(*expanded));
  }
  return out;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // A string_view need not end in a NUL, which getenv requires, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

const EnvLookup& CurrentEnvLookup() {
  static const EnvLookup process = ProcessEnv;
  return current_lookup ? *current_lookup : process;
}

ScopedEnvLookup::ScopedEnvLookup(EnvLookup lookup) : lookup_(std::move(lookup)), previous_(current_lookup) {
  // Points into this object, which therefore has to stay where it is until the scope ends.
  current_lookup = &lookup_;
}

ScopedEnvLookup::~ScopedEnvLookup() { current_lookup = previous_; }

ScopedUnsetVariables::ScopedUnsetVariables() : previous_(current_unset) { current_unset = this; }

ScopedUnsetVariables::~ScopedUnsetVariables() { current_unset = previous_; }

void ScopedUnsetVariables::Add(UnsetVariable v) {
  if (std::find(found_.begin(), found_.end(), v) == found_.end()) found_.push_back(std::move(v));
}

ScopedExpansionBudget::ScopedExpansionBudget(size_t bytes)
    : limit_(bytes), left_(bytes), previous_(current_budget) {
  current_budget = this;
}

ScopedExpansionBudget::~ScopedExpansionBudget() { current_budget = previous_; }

Result<std::string> ScopedExpansionBudget::Expand(std::string text, const Path& path, const EnvLookup& lookup) {
  Result<std::string> r;
  std::optional<std::string> expanded = ExpandEnvWithin(text, lookup, left_);
  if (!expanded) {
    if (!exceeded_) {
      r.problems.Addf(path, "the texts with their environment variables expanded come to more than {} bytes",
                      limit_);
    }
    exceeded_ = true;
    // Once one text is refused, every later one that expands to at least one byte is refused too:
    // with 3 bytes left, a refused text of 5 also shuts out a following one of 2.
    left_ = 0;
    return r;
  }
  left_ -= expanded->size();
  r.value = std::move(*expanded);
  return r;
}

Result<std::string> ExpandedStringUnmarshaller(const YAMLValue& v, const Path& path) {
  Result<std::string> r = StringUnmarshaller(v, path);
  std::optional<ScopedExpansionBudget> own;
  // The constructor sets current_budget, so the pointer is never null below, and the destructor
  // clears it on return.
  if (current_budget == nullptr) own.emplace();
  const EnvLookup& lookup = CurrentEnvLookup();
  const EnvLookup noting = [&](std::string_view name) {
    std::optional<std::string> value = lookup(name);
    if (!value) current_unset->Add({std::string(name), path.String()});
    return value;
  };
  // The noting look-up dereferences current_unset, so it is chosen only when a collector is
  // installed.
  Result<std::string> expanded = current_budget->Expand(std::move(r.value), path, current_unset ? noting : lookup);
  r.value = std::move(expanded.value);
  r.problems.Concat(std::move(expanded.problems));
  return r;
}

}  // namespace pivra::config
