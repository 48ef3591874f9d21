// The agent's own files, which no file source reads: in the data directory
// its state database (with its journals and the backups of a damaged one),
// its machine identifier and its status API socket; and everything under the
// fleet directory and under the disk queues' storage directories. Read, they
// would feed the agent its own writes, which it would then read again.
//
// Only those names are the agent's in the data directory itself: when it is
// unset it is the working directory, whose other files are anybody's.
// Directories are compared by their canonical paths, worked out once when
// the rule is made (the data and queue directories) or when a directory set
// changes (the scanned directories), so a link or a relative path names the
// same place as the real path.
//
// Thread-safety: a value; its methods are const.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::files {

class AgentFiles {
 public:
  // What of one directory is the agent's.
  enum class Scope : uint8_t {
    None,   // nothing
    Names,  // the agent's names (the data directory)
    All,    // everything (the fleet and queue directories, and below)
  };

  // Nothing is the agent's.
  AgentFiles() = default;
  // `dataDirectory` "" is the working directory; `queueDirectories` are the
  // disk queues' storage directories (relative ones to the working
  // directory).
  AgentFiles(const std::string& dataDirectory, const std::vector<std::string>& queueDirectories);

  // What of the directory at `dir` is the agent's.
  Scope Of(const std::string& dir) const;
  // True when the file `name` of a directory of scope `s` is the agent's.
  static bool Holds(Scope s, std::string_view name) {
    return s == Scope::All || (s == Scope::Names && IsAgentName(name));
  }
  // True when `path`, with its links followed, is an agent's file.
  bool Owns(const std::string& path) const;
  // One of the names the agent gives its files in the data directory.
  static bool IsAgentName(std::string_view name);

 private:
  Scope ofCanonical(std::string_view dir) const;

  std::optional<std::string> dataDirectory_;  // canonical; none: nothing is the agent's
  std::vector<std::string> trees_;            // canonical
};

}  // namespace pivra::files
