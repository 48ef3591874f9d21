// Whole-file reads and writes, and the errors they give.
#include "x/syserr.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace pivra {
namespace {

namespace fs = std::filesystem;

class SyserrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syserr-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SyserrTest, WrittenTextReadsBackWhole) {
  // Longer than one read, with bytes that text handling could mangle.
  std::string text;
  for (int i = 0; i < 200000; i++) text.push_back(static_cast<char>(i * 7 % 256));
  const std::string path = (dir_ / "f").string();
  ASSERT_FALSE(WriteFile(path, text, 0600));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, text);

  // Rewriting truncates.
  ASSERT_FALSE(WriteFile(path, "short", 0600));
  EXPECT_EQ(ReadFile(path).value(), "short");
  ASSERT_FALSE(WriteFile(path, "", 0600));
  EXPECT_EQ(ReadFile(path).value(), "");
}

TEST_F(SyserrTest, FailuresNameTheCallThePathAndTheCause) {
  const std::string missing = (dir_ / "missing").string();
  auto got = ReadFile(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(got.error()), ENOENT);

  auto dir = ReadFile(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + dir_.string() + ": is a directory");
  EXPECT_EQ(ErrnoOf(dir.error()), EISDIR);

  Error err = WriteFile((dir_ / "no" / "such").string(), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOENT);
}

}  // namespace
}  // namespace pivra
