#include "version/version.h"

namespace pivra::version {

namespace {
constexpr std::string_view kProductToken = "quorvane-collector-linux-amd64";
}

bool IsRelease() { return std::string_view(BuildBuiltBy) == kReleaseMarker; }

const std::string& UserAgent() {
  static const std::string ua = IsRelease()
                                    ? std::string(kProductToken) + "/" + BuildVersion + "-" + BuildCommit
                                    : std::string(kProductToken) + "/debug";
  return ua;
}

std::string VersionText() {
  std::string name(kProgramName);
  if (!IsRelease()) return name + " debug build\n";
  return name + " v" + BuildVersion + " " + BuildCommit + "\ncommit date: " + BuildCommitDate +
         "\nbuild date: " + BuildDate + "\n";
}

}  // namespace pivra::version
