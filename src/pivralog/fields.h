// The fixed context fields every process-logger line carries, right after
// "level": who wrote the line (host, process, machine) and which build.
//
// FromBuild reads them from the operating system, the machine identifier and
// the build values; tests build a FixedFields by hand to show a debug and a
// release line byte for byte. Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

#include "pivralog/logger.h"

namespace pivra::pivralog {

// The keys the console form hides, in the order lines carry them.
inline constexpr std::string_view kFixedFieldKeys[] = {
    "HOSTNAME", "GOOS", "GOARCH", "GOVERSION", "PID", "MACHINEID", "VERSION", "GITCOMMIT", "GITDATE", "COMPILEDAT",
};

struct FixedFields {
  std::string hostname;   // "" when the host name cannot be read
  std::string goos = "linux";
  std::string goarch = "amd64";
  std::string goVersion;  // the toolchain this program was built with
  std::string pid;        // decimal
  std::string machineID;  // "" before the identifier is read
  bool release = false;
  std::string version;    // BuildVersion; a debug build writes "debug"
  std::string gitCommit;  // release builds only, like the two below
  std::string gitDate;
  std::string compiledAt;

  // The values of this process and build, read now.
  static FixedFields FromBuild();
  // Adds the fields, all strings, in their fixed order.
  void Apply(LoggerContext& ctx) const;
};

// The text "GOVERSION" carries: the compiler that built the program, e.g.
// "gcc 12.2.0" (the nearest thing to a language runtime version it has).
std::string_view CompilerVersion();

}  // namespace pivra::pivralog
