// The polling file scanner: lists the directories of a file source's
// directory set, tracks the files it finds by device and inode, names them by
// content identity, and reports what changed since the previous pass: a file
// appeared, changed size, got another name, or disappeared. Copies with the
// same identity are read once: one is reported, the others wait as
// suppressed copies and take over when it goes. The agent's own files are
// never reported; the first pass that finds some names them in one warning.
//
// Thread-safety: a Scanner belongs to its source's discovery task. The
// openers it hands out in new-file records may be called from any thread;
// they read the file's latest name and the directory set under locks of
// their own. An opener that does not find its file at that name looks for
// it in the directory set as a pass would; found nowhere, it fails with
// signalWrongHandle when a copy took the identity over, and with "no such
// file" otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pivralog/logger.h"
#include "sources/files/agent_files.h"
#include "sources/files/identities.h"
#include "sources/files/types.h"
#include "sources/util/throttler.h"

namespace pivra::files {

struct fileNode {
  uint64_t dev = 0;
  uint64_t inode = 0;
  friend bool operator==(const fileNode&, const fileNode&) = default;
};

struct fileNodeHash {
  size_t operator()(const fileNode& n) const noexcept { return std::hash<uint64_t>()(n.dev * 0x9E3779B97F4A7C15ULL ^ n.inode); }
};

// A CRC-64 of a file's first `length` bytes (at most 4096).
struct fileHead {
  uint64_t sum = 0;
  int64_t length = 0;
};

// The node of a status record.
fileNode getFileNode(const struct stat& st);

class Scanner final : public FileScanner {
 public:
  // `identities` must outlive the scanner; `agent`: the files it leaves out.
  Scanner(Identities* identities, std::vector<std::string> excludeExtensions, pivralog::Logger logger,
          AgentFiles agent = {});
  ~Scanner() override;

  void Close() override {}
  // One full pass.
  std::vector<FileChange> Scan() override;
  void SetDirectories(std::vector<FileDirectory> dirs) override;

  // The size check of the inotify scanner for a file found at `node` under
  // the bare `name` with `size` bytes.
  enum class SizeCheck {
    Changed,     // `out` is the tracked file's change record (may have no bit set)
    NotTracked,  // no tracked file has that node
    Shrunk,      // smaller than recorded, or now another file: a full pass must decide
    Suppressed,  // a suppressed copy: nothing to report
  };
  SizeCheck CheckSize(fileNode node, std::string_view name, int64_t size, FileChange& out);

  struct file;               // one tracked file
  struct searchDirectories;  // the directory set, shared with the openers

 private:
  struct scanDirectory {
    std::string path;
    Regex pattern;
    std::optional<Regex> excluded;
    AgentFiles::Scope agent = AgentFiles::Scope::None;
  };

  void visit(const std::string& dir, const std::string& name, const std::string& path, fileNode node, int64_t size,
             int64_t mtime, std::vector<FileChange>& changes);
  void existingNode(const std::shared_ptr<file>& f, const std::string& dir, const std::string& name,
                    const std::string& path, int64_t size, int64_t mtime, std::vector<FileChange>& changes);
  void newNode(const std::shared_ptr<file>& f, std::vector<FileChange>& changes);
  void cleanupUnvisited(std::vector<FileChange>& changes);
  // The tracked file of node (the directory's device, `inode`); `dev` is
  // the directory's device, looked up on first need.
  std::shared_ptr<file> trackedAt(const std::string& dir, uint64_t inode, std::optional<uint64_t>& dev) const;
  std::vector<std::shared_ptr<file>> findCandidateReplacementForID(const std::string& id) const;
  // The change record of a tracked file seen in `dir` under `name` with
  // `size` bytes; records the new values.
  FileChange fileChanged(file& f, const std::string& dir, std::string_view name, int64_t size);
  static FileChange fileDisappeared(const std::string& id);
  FileChange fileAppeared(const std::shared_ptr<file>& f) const;
  // The identity, the file's first bytes as they were read then, and its
  // size right after.
  struct identified {
    std::string id;
    fileHead head;
    int64_t size = 0;
  };
  std::expected<identified, Error> identify(const std::string& path, fileNode expected,
                                            const std::optional<std::string>& fallback);
  // False when the first bytes of the file at `path` are no longer those
  // recorded: it was truncated and written again between two looks, so it
  // is another file under the same node. Extends the record as the file
  // grows. True when it cannot be read (the next pass settles that).
  bool sameHead(file& f, const std::string& path);
  // Identifies a tracked file again after it grew across a checksum size,
  // which stores its ID under the larger checksum. False when its first
  // bytes now match another ID (it is left to the full pass).
  bool storeChecksum(file& f, const std::string& path);
  // identify, with a failure logged once per path.
  std::optional<identified> identifyCatchError(const std::string& path, fileNode expected,
                                               const std::optional<std::string>& fallback);
  bool isExcludedExtension(std::string_view name) const;
  // The one warning that names the agent's files a pass left out.
  void warnAgentFiles(const std::vector<std::string>& named, size_t count);

  Identities* identities_;
  std::vector<scanDirectory> scanDirectories_;
  std::unordered_map<fileNode, std::shared_ptr<file>, fileNodeHash> filesByNode_;
  std::unordered_map<std::string, std::shared_ptr<file>> filesByID_;
  uint8_t lastVisitedMarker_ = 0;
  std::vector<std::string> excludeExtensions_;
  std::unordered_set<std::string> unidentifiable_;
  std::unique_ptr<sourceutil::Throttler> throttler_;
  pivralog::Logger logger_;
  AgentFiles agent_;
  bool agentFilesWarned_ = false;
  std::shared_ptr<searchDirectories> searchDirectories_;
};

std::unique_ptr<Scanner> newScanner(Identities* identities, std::vector<std::string> excludeExtensions,
                                    pivralog::Logger logger, AgentFiles agent = {});

// The polling scanner wrapped by inotify, or the plain one (logged) when
// inotify cannot be set up. Never fails.
std::unique_ptr<FileScanner> NewFileScanner(Identities* identities, std::vector<std::string> excludeExtensions,
                                            pivralog::Logger logger, AgentFiles agent = {});

}  // namespace pivra::files
