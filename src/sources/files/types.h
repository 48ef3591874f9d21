// The shapes in which a file source's discovery talks: the compiled glob
// pattern, one concrete directory to scan, one change of one file, the file
// scanner that finds changes, and the callbacks that receive them.
//
// Thread-safety: values; a FileScanner belongs to the discovery task; the
// callbacks are called on the discovery task and must be safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/util/file.h"

namespace re2 {
class RE2;
}

namespace pivra::files {

// A compiled, case-sensitive pattern matched against bare file names by
// search. The empty Regex (no Re) stands for no pattern at all; a Regex
// whose expression text is empty matches every name.
struct Regex {
  std::string OriginalPattern;
  std::shared_ptr<const re2::RE2> Re;

  bool Empty() const { return Re == nullptr; }
  // The expression text ("" for the empty Regex).
  const std::string& Expr() const;
  // True when the expression matches somewhere in `name`; false for the
  // empty Regex. Names need not be UTF-8: an invalid byte matches as one
  // character.
  bool Match(std::string_view name) const;
};

// One concrete directory of a file source's directory set.
struct FileDirectory {
  std::string Path;
  Regex Pattern;                 // the file-name pattern
  std::optional<Regex> Exclude;  // absent when nothing is excluded
};

enum FileChangeAttributes : uint8_t {
  FileChangeNew = 1,
  FileChangeSize = 2,
  FileChangeMoved = 4,
  FileChangeRemoved = 8,
};

// One change of one file. A new file is exactly FileChangeNew with NewSize,
// NewPath and FileOpener; a removal exactly FileChangeRemoved with only ID; a
// change holds FileChangeSize with NewSize, FileChangeMoved with NewPath, or
// both.
struct FileChange {
  std::string ID;
  uint8_t Changes = 0;
  int64_t NewSize = 0;
  std::string NewPath;
  sourceutil::FileOpener FileOpener;
  // New: a copy that takes over the identity of a file with the same first
  // bytes (a rotation's copy, found beside the log it was made of): it holds
  // what that identity held up to its size, so a position of the identity
  // past its end means it holds nothing new.
  bool Copy = false;

  bool Has(uint8_t bit) const { return (Changes & bit) != 0; }
};

class FileScanner {
 public:
  virtual ~FileScanner() = default;
  virtual void Close() = 0;
  // The changes since the previous call, in the order they were found.
  virtual std::vector<FileChange> Scan() = 0;
  // Replaces the directory set.
  virtual void SetDirectories(std::vector<FileDirectory> dirs) = 0;
};

// What the discovery reports to its owner, on the discovery's task, in the
// order of its scan.
class ControllerCallbacks {
 public:
  virtual ~ControllerCallbacks() = default;
  virtual void FileRemoved(const std::string& id) = 0;
  virtual void Moved(const std::string& id, const std::string& newPath) = 0;
  virtual void NewFile(const std::string& id, const std::string& path, int64_t size,
                       sourceutil::FileOpener opener) = 0;
  // A new file that is a copy (FileChange::Copy); a NewFile unless told apart.
  virtual void NewCopy(const std::string& id, const std::string& path, int64_t size, sourceutil::FileOpener opener) {
    NewFile(id, path, size, std::move(opener));
  }
  virtual void SizeChanged(const std::string& id, int64_t size) = 0;
};

}  // namespace pivra::files
