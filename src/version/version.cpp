#include "version/version.h"

namespace pivra::version {

namespace {
constexpr std::string_view kProductToken = "quorvane-collector-linux-amd64";
}

BuildValues Build() { return {BuildVersion, BuildCommit, BuildCommitDate, BuildDate, BuildBuiltBy}; }

bool IsRelease() { return Build().IsRelease(); }

std::string UserAgentOf(const BuildValues& b) {
  std::string ua(kProductToken);
  if (!b.IsRelease()) return ua + "/debug";
  ua.append("/").append(b.version).append("-").append(b.commit);
  return ua;
}

const std::string& UserAgent() {
  static const std::string ua = UserAgentOf(Build());
  return ua;
}

std::string VersionTextOf(const BuildValues& b) {
  std::string out(kProgramName);
  if (!b.IsRelease()) return out + " debug build\n";
  out.append(" v").append(b.version).append(" ").append(b.commit);
  out.append("\ncommit date: ").append(b.commitDate).append("\nbuild date: ").append(b.date).append("\n");
  return out;
}

std::string VersionText() { return VersionTextOf(Build()); }

std::string_view ShownVersionOf(const BuildValues& b) { return b.IsRelease() ? b.version : "debug"; }

std::string_view ShownVersion() { return ShownVersionOf(Build()); }

}  // namespace pivra::version
