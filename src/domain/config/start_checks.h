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
//                         dual-stack; IP literals compared as addresses, an
//                         IPv6 one with its scope id; a host name as the
//                         address the listener binds for it, and one that
//                         does not resolve left to the start): an error at
//                         the later source's `port`, in name order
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

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/problem.h"
#include "domain/config/records.h"

namespace pivra::config {

// The address a listener binds for a host name, as numeric text (an IPv6
// one with its scope): its first address, as it resolves the
// name for the transport (udp or not); nullopt when the name does not
// resolve.
using BindResolver = std::function<std::optional<std::string>(const std::string& host, bool udp)>;
std::optional<std::string> ResolveAsListener(const std::string& host, bool udp);

Problems CheckListenerClashes(const PipelineConfig& config, const BindResolver& resolve = ResolveAsListener);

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
