#include "version/version.h"

#include <gtest/gtest.h>

namespace pivra::version {
namespace {

// The test build is a local one: no release marker.
TEST(Version, LocalBuildIsADebugBuild) {
  EXPECT_FALSE(IsRelease());
  EXPECT_EQ(UserAgent(), "quorvane-collector-linux-amd64/debug");
  EXPECT_EQ(VersionText(), "pivra-vez-iravorodi debug build\n");
}

}  // namespace
}  // namespace pivra::version
