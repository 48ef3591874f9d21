// The discovery task of one file source: rescans the source's directory set
// every 10 s, asks the file scanner for changes every 100 ms, and turns every
// change into one call of the source's file-source manager, counting what it
// reports in the source's metrics.
//
// Thread-safety: Run is one task; the controller belongs to it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/files/agent_files.h"
#include "sources/files/identities.h"
#include "sources/files/types.h"
#include "x/error.h"

namespace pivra::files {

class DirectoriesScanner;

class Controller {
 public:
  // `include`: the source's patterns, named in the warning of a discovery
  // that finds no file at its start.
  Controller(std::unique_ptr<DirectoriesScanner> directories, std::unique_ptr<FileScanner> files,
             std::shared_ptr<ControllerCallbacks> callbacks, std::unique_ptr<Identities> identities,
             pivralog::Logger logger, std::vector<std::string> include = {});
  ~Controller();

  // The discovery loop: no error when ctx ends, the directory rescan's error
  // otherwise. Closes the file scanner on every way out. Call it once.
  Error Run(const rt::Context& ctx);

 private:
  void warnNoFile() const;

  // Declared before the file scanner, which points to it, so it goes last.
  std::unique_ptr<Identities> identities_;
  std::unique_ptr<DirectoriesScanner> directories_;
  std::unique_ptr<FileScanner> files_;
  std::shared_ptr<ControllerCallbacks> callbacks_;
  pivralog::Logger logger_;
  std::vector<std::string> include_;
};

// Fails with the compile error of a pattern; otherwise a controller with the
// inotify scanner (or the polling one when inotify cannot be set up), which
// leaves out the files of `agent`.
std::expected<std::unique_ptr<Controller>, Error> NewController(std::vector<std::string> include,
                                                                std::vector<std::string> exclude,
                                                                std::vector<std::string> excludeExtensions,
                                                                std::unique_ptr<Identities> identities,
                                                                std::shared_ptr<ControllerCallbacks> callbacks,
                                                                pivralog::Logger logger, AgentFiles agent = {});

}  // namespace pivra::files
