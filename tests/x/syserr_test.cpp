// Whole-file reads and writes, and the errors they give.
#include "x/syserr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

// Only a regular file is read, found under its own name: a FIFO, a device,
// a directory or a symbolic link is refused at once, without waiting.
TEST_F(SyserrTest, ARegularFileOnly) {
  const std::string file = (dir_ / "f").string(), fifo = (dir_ / "fifo").string(), link = (dir_ / "link").string();
  ASSERT_FALSE(WriteFile(file, "text", 0600));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);
  EXPECT_EQ(ReadRegularFile(file, 100).value(), "text");
  const struct {
    std::string path;
    int errnum;
  } refused[] = {{fifo, EINVAL}, {"/dev/zero", EINVAL}, {dir_.string(), EINVAL}, {link, ELOOP}};
  for (const auto& r : refused) {
    auto got = ReadRegularFile(r.path, 100);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(ErrnoOf(got.error()), r.errnum) << r.path << ": " << got.error().Message();
  }
  EXPECT_FALSE(ReadRegularFile(file, 3)) << "beyond the limit";
}

TEST_F(SyserrTest, ABoundedReadStopsOneBytePastTheLimit) {
  struct Case {
    const char* name;
    std::string path;
    size_t fileSize;  // written first when the path is in dir_
    bool ok;
    size_t reportedSize;
  };
  const std::string file = (dir_ / "f").string();
  const std::vector<Case> cases = {
      {"empty", file, 0, true, 0},
      {"at the limit", file, 1000, true, 0},
      {"one byte more", file, 1001, false, 1001},
      // Refused from its size, before any of it is read.
      {"far longer", file, 5'000'000, false, 5'000'000},
      // Endless: read up to one byte past the limit, which is all it can tell.
      {"endless", "/dev/zero", 0, false, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == file) {
      ASSERT_FALSE(WriteFile(file, std::string(c.fileSize, 'x'), 0600));
    }
    auto got = ReadFile(c.path, 1000);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.fileSize);
      continue;
    }
    ASSERT_FALSE(got);
    auto* big = got.error().As<FileTooLargeError>();
    ASSERT_NE(big, nullptr) << got.error().Message();
    EXPECT_EQ(big->Size(), c.reportedSize);
    EXPECT_EQ(big->Limit(), 1000u);
    EXPECT_EQ(got.error().Message(), "read " + c.path + ": more than 1000 bytes");
  }
}

// A FIFO, as the shell's <(...) gives: read as its writer fills it, and a
// read that waits for a writer or for data ends on a stop request.
class FifoTest : public SyserrTest {
 protected:
  void SetUp() override {
    SyserrTest::SetUp();
    fifo_ = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  // Opens the writing end once the reader has opened its end.
  int OpenWriter() {
    for (int i = 0; i < 6000; i++) {
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Write(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ASSERT_GT(n, 0) << errno;
      done += static_cast<size_t>(n);
    }
  }
  std::string fifo_;
};

TEST_F(FifoTest, ReadsWhatTheWriterWritesUntilItCloses) {
  const std::string text(200'000, 'y');  // more than the pipe holds at once
  std::jthread writer([&] {
    int fd = OpenWriter();
    ASSERT_GE(fd, 0);
    Write(fd, text.substr(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Write(fd, text.substr(100));
    ::close(fd);
  });
  auto got = ReadFile(fifo_, text.size());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), text.size());
  EXPECT_TRUE(*got == text);
}

TEST_F(FifoTest, AWriterPastTheLimitIsRefused) {
  std::jthread writer([&] {
    int fd = OpenWriter();
    ASSERT_GE(fd, 0);
    Write(fd, std::string(5000, 'z'));
    ::close(fd);
  });
  auto got = ReadFile(fifo_, 1000);
  ASSERT_FALSE(got);
  auto* big = got.error().As<FileTooLargeError>();
  ASSERT_NE(big, nullptr) << got.error().Message();
  EXPECT_EQ(big->Size(), 1001u);
}

TEST_F(FifoTest, AStopRequestEndsAReadThatWaits) {
  for (bool writerOpen : {false, true}) {
    SCOPED_TRACE(writerOpen ? "waiting for data" : "waiting for a writer");
    std::stop_source stop;
    int writer = -1;
    std::jthread stopper([&] {
      if (writerOpen) {
        writer = OpenWriter();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stop.request_stop();
    });
    auto got = ReadFile(fifo_, 1000, stop.get_token());
    stopper.join();
    if (writer >= 0) ::close(writer);
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrnoOf(got.error()), ECANCELED);
    EXPECT_EQ(got.error().Message(), "read " + fifo_ + ": operation canceled");
  }
}

}  // namespace
}  // namespace pivra
