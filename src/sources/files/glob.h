// Glob patterns as regular expressions. A glob path is cut at its last
// wildcard-free directory (the root); every path level below the root
// becomes its own expression, matched by search against one bare name.
// There is no recursive wildcard: a level matches exactly one component.
//
// Thread-safety: pure functions and values; a compiled Regex may be shared.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sources/files/types.h"
#include "x/error.h"

namespace pivra::files {

// True when `s` holds a wildcard character: * ? [ or the backslash.
bool hasMeta(std::string_view s);

// The expression of one path level (no "/"), compiled; the compile error of
// the engine otherwise. OriginalPattern is the glob unchanged.
std::expected<Regex, Error> GlobToRegexp(std::string_view glob);

// One pattern matching what any member matches; "{p1,p2,...}" as its
// original pattern. `members` is never empty.
std::expected<Regex, Error> CombineRegex(const std::vector<Regex>& members);

// A directory and the patterns of the path levels below it.
struct directoryWatch {
  std::string path;               // no wildcard characters
  Regex pattern;                  // the next level below `path`
  std::vector<Regex> subPattern;  // the levels below that one, top down

  // The watch one level down, into the subdirectory `name`. Only for a
  // watch with a non-empty subPattern.
  directoryWatch subDirectory(std::string_view name) const;
};

// The watch of a full glob path, or the first compile error of a level.
std::expected<directoryWatch, Error> createRootDirectoryWatch(std::string_view globPath);

// Lexical clean-up of a slash-separated path: no empty, "." or resolvable
// ".." components; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace pivra::files
