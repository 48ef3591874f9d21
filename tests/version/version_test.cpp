/*
 * Checks that build values carrying the release marker give the full version texts and that a
 * different builder gives the debug ones, first on hand-made values, then through the functions
 * that take no arguments.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace pivra::version {
namespace {

TEST(Version, ReleaseAndDebugTexts) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  BuildValues release{"1.11.1", commit, "2026-02-11T12:31:17Z", "2026-02-13T12:56:22Z", kReleaseMarker};
  // The copy differs in builtBy alone, so the debug texts below appear even though version, commit
  // and dates are still filled in.
  BuildValues debug = release;
  debug.builtBy = "someone";
  EXPECT_TRUE(release.IsRelease());
  EXPECT_FALSE(debug.IsRelease());
  EXPECT_EQ(UserAgentOf(release), "quorvane-collector-linux-amd64/1.11.1-" + commit);
  EXPECT_EQ(UserAgentOf(debug), "quorvane-collector-linux-amd64/debug");
  EXPECT_EQ(VersionTextOf(release), "pivra-vez-iravorodi v1.11.1 " + commit +
                                        "\ncommit date: 2026-02-11T12:31:17Z\nbuild date: 2026-02-13T12:56:22Z\n");
  EXPECT_EQ(VersionTextOf(debug), "pivra-vez-iravorodi debug build\n");
  EXPECT_EQ(ShownVersionOf(release), "1.11.1");
  EXPECT_EQ(ShownVersionOf(debug), "debug");
}

// The test build is a local one: no release marker.
TEST(Version, LocalBuildIsADebugBuild) {
  // These four expectations fail if the tests are built with the release marker set.
  EXPECT_FALSE(IsRelease());
  EXPECT_EQ(UserAgent(), "quorvane-collector-linux-amd64/debug");
  EXPECT_EQ(VersionText(), "pivra-vez-iravorodi debug build\n");
  EXPECT_EQ(ShownVersion(), "debug");
}

}  // namespace
}  // namespace pivra::version
