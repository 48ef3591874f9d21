// Build values, the release marker and the User-Agent text.
//
// The values are set when the program is built (CMake cache variables
// PIVRA_BUILD_*); a build is a release build when BuildBuiltBy names the
// release pipeline. Everything here is constant and may be read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace pivra::version {

extern const char* const BuildVersion;
extern const char* const BuildCommit;
extern const char* const BuildCommitDate;
extern const char* const BuildDate;
extern const char* const BuildBuiltBy;

// The marker the release pipeline builds with.
inline constexpr std::string_view kReleaseMarker = "pivra-release-pipeline";
// The program's name.
inline constexpr std::string_view kProgramName = "pivra-vez-iravorodi";

// One set of build values; Build() is this program's.
struct BuildValues {
  std::string_view version, commit, commitDate, date, builtBy;
  bool IsRelease() const { return builtBy == kReleaseMarker; }
};
BuildValues Build();

bool IsRelease();
// The version the agent gives for itself wherever it shows one (the status
// API, the log's fixed fields, the debug export, its reports):
// BuildVersion for a release build, "debug" otherwise, as its User-Agent and
// the version command say.
std::string_view ShownVersion();
std::string_view ShownVersionOf(const BuildValues& b);
// "quorvane-collector-linux-amd64/<version>-<commit>" for a release build,
// "quorvane-collector-linux-amd64/debug" otherwise.
const std::string& UserAgent();
std::string UserAgentOf(const BuildValues& b);
// The text printed by --version and the version command.
std::string VersionText();
std::string VersionTextOf(const BuildValues& b);

}  // namespace pivra::version
