/*
 * Gathers what identifies a process, its host and its build into a plain struct, then adds it as
 * strings to a logger context. FromBuild takes the values once, so a later change shows only in a
 * new FixedFields, and Apply only reads them.
 */
#include "pivralog/fields.h"

#include <string>

#include <unistd.h>

#include "machineid/machineid.h"
#include "version/version.h"
#include "x/syserr.h"

namespace pivra::pivralog {

std::string_view CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

FixedFields FixedFields::FromBuild() {
  FixedFields f;
  f.hostname = pivra::Hostname();
  f.goVersion = std::string(CompilerVersion());
  f.pid = std::to_string(getpid());
  f.machineID = machineid::Get();
  f.release = version::IsRelease();
  f.version = version::BuildVersion;
  f.gitCommit = version::BuildCommit;
  f.gitDate = version::BuildCommitDate;
  f.compiledAt = version::BuildDate;
  return f;
}

void FixedFields::Apply(LoggerContext& ctx) const {
  ctx.Str("HOSTNAME", hostname)
      .Str("GOOS", goos)
      .Str("GOARCH", goarch)
      .Str("GOVERSION", goVersion)
      .Str("PID", pid)
      .Str("MACHINEID", machineID);
  // A debug build leaves the three commit and date keys out instead of writing them empty, so its
  // lines end their fixed fields at "VERSION".
  if (!release) {
    // What any debug build shows for its version.
    ctx.Str("VERSION", version::ShownVersionOf({}));
    return;
  }
  ctx.Str("VERSION", version).Str("GITCOMMIT", gitCommit).Str("GITDATE", gitDate).Str("COMPILEDAT", compiledAt);
}

}  // namespace pivra::pivralog
