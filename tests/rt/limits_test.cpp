/*
 * Checks that raising the open-file limit lifts this process's real soft limit to the hard one,
 * and that a descriptor limit splits into the expected shares.
 */
#include "rt/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace pivra::rt {
namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 64) GTEST_SKIP() << "hard open-file limit too low to lower the soft one";
  const rlim_t hard = rl.rlim_max;
  // Starting below the hard limit gives the call something to raise; rlim_max goes back unchanged,
  // so the hard limit is not lost.
  rl.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

  const OpenFileLimit got = RaiseOpenFileLimit();
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.before, 32u);
  EXPECT_EQ(got.after, hard);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, hard);

  // Already at the hard limit: nothing to change.
  const OpenFileLimit again = RaiseOpenFileLimit();
  EXPECT_EQ(again.before, hard);
  EXPECT_EQ(again.after, hard);
}

TEST(DescriptorBudget, ReserveAQuarterAtLeast1024AtMostHalf) {
  // In these rows files is half the reserve, journalFiles an eighth and statusAPI a quarter up to
  // 1024, each at least 1. A limit of 20000 reserves 5000, giving 2500, 625 and 1024 (1250 cut).
  const struct {
    uint64_t limit, reserve, statusAPI, files, journalFiles;
  } cases[] = {{2, 1, 1, 1, 1},           {64, 32, 8, 16, 4},          {128, 64, 16, 32, 8},
               {1024, 512, 128, 256, 64},  {2048, 1024, 256, 512, 128},   {4096, 1024, 256, 512, 128},
               {20000, 5000, 1024, 2500, 625}, {1 << 20, 1 << 18, 1024, 1 << 17, 1 << 15}};
  for (const auto& c : cases) {
    const DescriptorBudget b = DescriptorBudgetFor(c.limit);
    EXPECT_EQ(b.reserve, c.reserve) << c.limit;
    EXPECT_EQ(b.connections, c.limit - c.reserve) << c.limit;
    EXPECT_EQ(b.statusAPI, c.statusAPI) << c.limit;
    EXPECT_EQ(b.files, c.files) << c.limit;
    EXPECT_EQ(b.journalFiles, c.journalFiles) << c.limit;
  }
}

}  // namespace
}  // namespace pivra::rt
