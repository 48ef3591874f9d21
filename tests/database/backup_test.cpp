#include "database/backup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "database/database.h"
#include "database/kv_store.h"
#include "db_test_util.h"
#include "x/syserr.h"

namespace pivra::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-02-13T12:56:22.7Z
const rt::Time kNow = rt::Time(std::chrono::sys_days{std::chrono::year{2026} / 2 / 13} + 12h + 56min + 22s + 700ms);

class DatabaseBackup : public ::testing::Test {
 protected:
  void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

  testing::TempDir dir_;
  std::string path_ = dir_.Path("database.db");
};

TEST_F(DatabaseBackup, MovesTheFileAndItsJournalsWithoutReplacingEarlierBackups) {
  Write(path_, "db1");
  Write(path_ + "-wal", "wal1");
  Write(path_ + "-shm", "shm1");
  Write(path_ + "-journal", "journal1");
  auto first = BackupCorruptDatabase(path_, kNow);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, dir_.Path("database-20260213T125622Z.bak"));
  EXPECT_EQ(testing::ReadFile(*first), "db1");
  EXPECT_EQ(testing::ReadFile(*first + "-wal"), "wal1");
  EXPECT_EQ(testing::ReadFile(*first + "-shm"), "shm1");
  EXPECT_EQ(testing::ReadFile(*first + "-journal"), "journal1");
  for (const char* s : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(path_ + s)) << s;

  // Again within the same second, with only some journals this time.
  Write(path_, "db2");
  Write(path_ + "-journal", "journal2");
  auto second = BackupCorruptDatabase(path_, kNow + 200ms);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, dir_.Path("database-20260213T125622Z-1.bak"));
  EXPECT_EQ(testing::ReadFile(*second), "db2");
  EXPECT_EQ(testing::ReadFile(*second + "-journal"), "journal2");
  EXPECT_FALSE(fs::exists(*second + "-wal"));
  EXPECT_EQ(testing::ReadFile(*first), "db1");
  EXPECT_EQ(testing::ReadFile(*first + "-journal"), "journal1");

  Write(path_, "db3");
  auto third = BackupCorruptDatabase(path_, kNow);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, dir_.Path("database-20260213T125622Z-2.bak"));
}

TEST_F(DatabaseBackup, MissingFileIsAnError) {
  auto b = BackupCorruptDatabase(path_, kNow);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(ErrnoOf(b.error()), ENOENT) << b.error().Message();
}

// A file left by a process that ended without closing it keeps committed
// transactions in its log only. The backup must keep them, and the new file
// must not inherit them.
TEST_F(DatabaseBackup, CrashImageKeepsItsLog) {
  std::string crashed = dir_.Path("crashed");
  fs::create_directory(crashed);
  {
    auto s = kv::Store::Open(path_, {});
    ASSERT_TRUE(s.has_value());
    ASSERT_FALSE((*s)->Update([](kv::Tx& tx) -> Error {
      auto b = tx.Root().CreateChild("checkpoints");
      if (!b) return b.error();
      return b->Put("k", "committed");
    }));
    ASSERT_TRUE(fs::exists(path_ + "-wal"));
    // Copies while open: what a killed process leaves behind. Another
    // process copies, since closing a descriptor of the file here would drop
    // SQLite's locks on it.
    EXPECT_EQ(testing::RunCommand("cp " + path_ + " " + path_ + "-wal " + crashed + "/"), "");
    ASSERT_FALSE((*s)->Close());
  }
  const std::string crashedDB = crashed + "/database.db";
  auto backup = BackupCorruptDatabase(crashedDB, kNow);
  ASSERT_TRUE(backup.has_value()) << backup.error().Message();
  EXPECT_EQ(testing::DumpFile(*backup).buckets["checkpoints"].values["k"], "committed");

  auto fresh = Open(crashedDB, false, pivralog::Logger());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  ASSERT_FALSE((*fresh)->Close());
  testing::Tree want;
  want.buckets["checkpoints"];
  want.buckets["identitiesV2"];
  EXPECT_EQ(testing::DumpFile(crashedDB), want);
}

}  // namespace
}  // namespace pivra::database
