/*
 * Exercises the file handle against real files: sequential and positioned reads, seeking, moving,
 * closing, and the errors of a failed open. Results come back as a value or an error, and an error
 * object tests false when the call succeeded.
 */
#include "sources/util/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "x/syserr.h"

namespace pivra::sourceutil {
namespace {

// mkstemp fills in the template in place, so the returned path is the file's real name. The caller
// has to unlink it.
std::string TempFile(std::string_view content) {
  char tmpl[] = "/tmp/pivra-file-XXXXXX";
  const int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return tmpl;
}

TEST(File, ReadsSeeksAndReadsAt) {
  const std::string path = TempFile("hello world");
  auto f = OpenFile(path);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  char buf[5];
  ASSERT_EQ(f->Read(buf).value(), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  ASSERT_FALSE(f->Seek(6));
  ASSERT_EQ(f->Read(buf).value(), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "world");
  EXPECT_EQ(f->Read(buf).value(), 0u) << "end of data";
  // A positioned read works although the sequential position is already at the end.
  ASSERT_EQ(f->ReadAt(std::span<char>(buf, 4), 2).value(), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "llo ");
  EXPECT_EQ(f->Stat()->st_size, 11);
  // Moved handles keep one owner of the descriptor.
  File g = std::move(*f);
  EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(g.IsOpen());
  EXPECT_FALSE(g.Close());
  EXPECT_FALSE(g.Close()) << "closing twice is harmless";
  unlink(path.c_str());
}

TEST(File, MissingFileIsAPathError) {
  auto f = OpenFile("/nonexistent/pivra/x.log");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "open /nonexistent/pivra/x.log: no such file or directory");
  EXPECT_EQ(ErrnoOf(f.error()), ENOENT);
}

// An operator whose host runs out of descriptors must learn which limit to
// raise.
TEST(File, RunningOutOfDescriptorsNamesTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime itself needs descriptors while it checks the error
  // path's allocations, and reports nonsense once there are none.
  GTEST_SKIP() << "not with sanitizers";
#endif
  const std::string path = TempFile("x");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Just the soft limit is lowered, so the saved value can be set again without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Holding the handles keeps their descriptors in use. With 128 attempts against a limit of 64,
  // one open has to fail.
  std::vector<File> open;
  std::optional<Error> failed;
  for (int i = 0; i < 128 && !failed; i++) {
    auto f = OpenFile(path);
    if (f) {
      open.push_back(std::move(*f));
    } else {
      failed = f.error();
    }
  }
  // Descriptors and limit are restored before the result is checked, because a failed ASSERT
  // leaves the function and later tests would run under the low limit.
  open.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  unlink(path.c_str());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Message(), "open " + path +
                                   ": too many open files (the open-file limit is 64; raise LimitNOFILE or ulimit -n)");
  EXPECT_EQ(ErrnoOf(*failed), EMFILE);
}

}  // namespace
}  // namespace pivra::sourceutil
