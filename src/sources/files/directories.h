// The directory set of a file source: the concrete directories its include
// patterns reach, each with one combined file-name pattern and one combined
// exclude pattern (excluded extensions and the last level of every exclude
// pattern that ends in that directory). Directory levels are expanded by
// listing directories level by level on every Scan; a symbolic link is
// followed as a root but never entered by a wildcard level.
//
// Thread-safety: a DirectoriesScanner belongs to its source's discovery task.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sources/files/glob.h"
#include "sources/files/types.h"
#include "x/error.h"

namespace pivra::files {

class DirectoriesScanner {
 public:
  struct ScanResult {
    std::vector<FileDirectory> directories;  // sorted by Path; only when changed
    bool changed = false;
  };

  // The directory set now, when it differs from the previous Scan's (the
  // first Scan reports a change once it finds any directory). Fails only
  // when a combined pattern does not compile.
  std::expected<ScanResult, Error> Scan();

 private:
  friend std::expected<std::unique_ptr<DirectoriesScanner>, Error> NewDirectoriesScanner(
      const std::vector<std::string>&, const std::vector<std::string>&, const std::vector<std::string>&);

  Error addExcludes(FileDirectory& d) const;

  std::vector<directoryWatch> directories_;  // include watches still to expand
  std::vector<directoryWatch> notWatches_;   // one per exclude pattern
  Regex extensionsExcludeRegex_;             // empty without excluded extensions
  std::vector<FileDirectory> rootFileDirectories_;
  std::vector<FileDirectory> lastFileDirectorySet_;  // uncombined, as last found
};

// Fails with the compile error of the first pattern that does not compile.
std::expected<std::unique_ptr<DirectoriesScanner>, Error> NewDirectoriesScanner(
    const std::vector<std::string>& include, const std::vector<std::string>& exclude,
    const std::vector<std::string>& excludeExtensions);

}  // namespace pivra::files
