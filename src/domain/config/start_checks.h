// What `config validate` checks beyond the agent's own rules: faults of a
// file that reads well but cannot start as written. The agent itself meets
// them only when it sets its pipelines up (and retries that), so they are
// not rules of the reader.
//
//   CheckListenerClashes  two syslog or syslog TLS sources whose binds the
//                         kernel would refuse together: one port and
//                         transport (TLS is TCP, port 0 never clashes), and
//                         addresses judged as the kernel does (a wildcard
//                         takes its family; an empty bind and "::" are
//                         dual-stack; IP literals compared as addresses; a
//                         host name clashes with itself and any wildcard):
//                         an error at the later source's `port`, in name
//                         order
//   CheckReadableFiles    a certificate, key or CA file that a source, sink
//                         or the fleet-management section names and that
//                         cannot be read here: a warning with the key and the
//                         path (the file may exist only where the agent runs)
//
// NamedFiles lists the certificate, key and CA files of the pipelines, for
// the agent to read again at a reload.
//
// Thread-safety: pure functions over the records (CheckReadableFiles reads
// the file system).
#pragma once

#include <string>
#include <vector>

#include "domain/config/problem.h"
#include "domain/config/records.h"

namespace pivra::config {

Problems CheckListenerClashes(const PipelineConfig& config);

// A certificate, key or CA file that a source or sink names.
struct NamedFile {
  Path key;  // where the configuration names it
  std::string path;
  // For a certificate that goes with a private key (a syslog TLS source's
  // certificateFile, a database source's clientCertFile): the key's file.
  std::string keyFile;
  // A file of trusted CA certificates.
  bool ca = false;
};

// The files in order: sources by name, then sinks by name; empty
// values name no file.
std::vector<NamedFile> NamedFiles(const PipelineConfig& config);

// The fleet-management section's files, and the pipelines' when `pipelines`
// is set (not in mode "full", where the service delivers them).
Problems CheckReadableFiles(const Config& config, bool pipelines);

}  // namespace pivra::config
