// The driver's configuration file. FreeTDS takes the trusted roots ("ca
// file") and the host-name check only from its configuration file, and
// verifies the server only when a CA file is set, so this process keeps its
// own file: an anonymous in-memory file named by FREETDSCONF (set once,
// before main, while no other thread runs), holding one section per
// distinct server entry. Sections are only ever appended, so a connection
// never reads a section while it is being written; equal entries share one.
// The trusted roots are kept the same way, one in-memory file per distinct
// PEM text. No secret goes into either.
//
// Thread-safety: RegisterServer from any thread.
#pragma once

#include <expected>
#include <string>

#include "x/error.h"

namespace pivra::mssqldb {

struct ServerEntry {
  std::string host;
  unsigned port = 0;
  // Trusted roots as PEM text; empty: the system's bundle.
  std::string rootsPEM;
};

// The name of the section for `entry` (host, port, TDS 7.4, encryption
// required, the CA file, host-name check on, UTF-8). Refuses a host name the
// file format cannot hold.
std::expected<std::string, Error> RegisterServer(const ServerEntry& entry);

}  // namespace pivra::mssqldb
