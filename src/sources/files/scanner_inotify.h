// The file scanner that listens to inotify: it wraps the polling Scanner and
// runs a full pass only when events show a file appearing, disappearing or
// moving, a modified file that is not tracked or has shrunk, lost or
// unreadable events, a new directory set, or 10 s without a full pass. When
// only tracked files were appended to, it checks their sizes instead.
//
// A watched directory that is deleted or moved away loses its watch with it;
// the watch is set again as soon as the directory exists again, and a full
// pass then lists it.
//
// Thread-safety: belongs to the source's discovery task, like the Scanner.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "sources/files/scanner.h"
#include "sources/util/inotify/inotify.h"
#include "x/error.h"

namespace pivra::files {

class ScannerInotify final : public FileScanner {
 public:
  ScannerInotify(std::unique_ptr<Scanner> scanner, std::unique_ptr<inotify::Inotify> in, rt::Clock& clock,
                 pivralog::Logger logger);

  void Close() override;
  std::vector<FileChange> Scan() override;
  void SetDirectories(std::vector<FileDirectory> dirs) override;

  // How many full passes ran (for tests).
  uint64_t FullPasses() const { return fullPasses_; }

 private:
  // (modified paths, full pass needed)
  std::pair<std::vector<std::string>, bool> readInotify();
  std::pair<std::vector<FileChange>, bool> checkSizeChanges(const std::vector<std::string>& paths);
  // Watches again the directories of the set whose watch the kernel dropped;
  // true when one came back.
  bool rewatchDropped();

  std::unique_ptr<Scanner> scanner_;
  std::unique_ptr<inotify::Inotify> inotify_;
  rt::Clock& clock_;
  rt::Time scanTimer_{};
  bool scanPending_ = false;
  std::set<std::string> dirs_;
  std::set<std::string> dropped_;  // of dirs_, waiting to exist again
  uint64_t fullPasses_ = 0;
  pivralog::Logger logger_;
};

std::expected<std::unique_ptr<ScannerInotify>, Error> newScannerWithInotify(
    Identities* identities, std::vector<std::string> excludeExtensions, pivralog::Logger logger,
    rt::Clock& clock = rt::WallClock(), const inotify::Syscalls& sys = inotify::SystemCalls(), AgentFiles agent = {});

// NewFileScanner with its clock and system calls given.
std::unique_ptr<FileScanner> newFileScanner(Identities* identities, std::vector<std::string> excludeExtensions,
                                            pivralog::Logger logger, rt::Clock& clock,
                                            const inotify::Syscalls& sys, AgentFiles agent = {});

}  // namespace pivra::files
