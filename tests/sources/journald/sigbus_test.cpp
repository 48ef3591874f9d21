// The SIGBUS guard: a lost page of a mapped journal file is taken on a
// reading thread; every other SIGBUS ends the process as before.
#include "sources/journald/sigbus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace pivra::journald {
namespace {

constexpr size_t kSize = 4 * 65536;

// Maps `name` (kSize bytes of 'j') in a new directory and cuts the file to
// one page under the mapping; the byte at the end of the mapping is lost.
class LostPage {
 public:
  explicit LostPage(const std::string& name) : path_((dir_.path() / name).string()) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, kSize), 0);
    map_ = static_cast<volatile char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    for (size_t i = 0; i < kSize; i += 4096) map_[i] = 'j';
    std::filesystem::resize_file(path_, 4096);
  }
  ~LostPage() { ::munmap(const_cast<char*>(map_), kSize); }
  char Touch() const { return map_[kSize - 1]; }
  char Kept() const { return map_[0]; }
  const std::string& path() const { return path_; }

 private:
  pivra::testing::TempDir dir_{"sigbus-test"};
  std::string path_;
  volatile char* map_ = nullptr;
};

TEST(SigbusGuard, ALostPageOfAJournalFileReadsAsZeroOnAReadingThread) {
  InstallSigbusGuard();
  for (const char* name : {"system.journal", "user-1000@0005f-0006.journal~"}) {
    SCOPED_TRACE(name);
    LostPage lost(name);
    EXPECT_EQ(TakeSigbusFault(), std::nullopt);
    {
      const SigbusScope reading;
      EXPECT_EQ(lost.Touch(), 0);
      EXPECT_EQ(lost.Touch(), 0);
    }
    EXPECT_EQ(lost.Kept(), 'j');
    EXPECT_EQ(TakeSigbusFault(), lost.path());
    EXPECT_EQ(TakeSigbusFault(), std::nullopt);
  }
}

TEST(SigbusGuardDeathTest, EveryOtherFaultStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InstallSigbusGuard();
  // Outside a reading thread's scope.
  EXPECT_DEATH(
      {
        LostPage lost("system.journal");
        (void)lost.Touch();
      },
      "");
  // A file that is no journal file, on a reading thread.
  EXPECT_DEATH(
      {
        LostPage lost("system.journal.db");
        const SigbusScope reading;
        (void)lost.Touch();
      },
      "");
}

}  // namespace
}  // namespace pivra::journald
