// The certificate, key and CA files that a pipeline configuration names,
// read again at a reload. Certificates are renewed in place, the file that
// names them unchanged, so what these files hold counts beside the
// configuration difference when the rolling controller decides whether
// anything changed, and a reload refuses files caught mid-renewal (a CA
// file emptied by a copy under way, a chain or bundle whose last block is
// cut off) as their set-up would read them.
//
// Thread-safety: free functions that only read the file system.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "domain/config/records.h"
#include "pivralog/logger.h"
#include "rt/judged_files.h"
#include "x/error.h"

namespace pivra::agent {

// Far beyond any certificate bundle; a larger file is refused unread.
inline constexpr size_t kMaxNamedFileBytes = 16 << 20;

// Each named file's path and the SHA-256 of its content; a file that cannot
// be read has its error instead, which no content equals.
using NamedFileDigests = std::map<std::string, std::string>;

struct NamedFileProblem {
  std::string path;
  Error err;
};

struct NamedFilesRead {
  NamedFileDigests digests;
  // Files that cannot be read, CA files without a certificate,
  // certificates that do not go with their key, files with a PEM block cut
  // off or a certificate that does not parse, then certificates and keys of
  // syslog TLS and database sources that their own set-up code does not
  // load: one problem a file, in the configuration's order.
  std::vector<NamedFileProblem> problems;
  // What the files without a problem hold, for the set-up to load (a file
  // with one is read again by its set-up, as it may be mended meanwhile).
  std::shared_ptr<const rt::JudgedFiles> contents;
};

// Reads every file that `config` names once, taking those in `judged` from
// there; `stop` ends a read that waits for a writer (a FIFO in a file's
// place).
NamedFilesRead ReadNamedFiles(const config::PipelineConfig& config, std::stop_token stop = {},
                              const rt::JudgedFiles* judged = nullptr);

// One error line per problem, each with its path, saying that what runs
// stays as it is.
void LogNamedFileProblems(const std::vector<NamedFileProblem>& problems, const pivralog::Logger& log);

}  // namespace pivra::agent
