/*
 * Exercises the state database on real files in a temporary directory: opening, locking, damage,
 * checkpoints and identities. Checkpoint tests write through the public store, close the handle,
 * then read the raw buckets back through the dump helpers, so the bytes on disk are checked as
 * well as the API. The stores report trouble by logging it and not by returning it, which is why
 * the captured log is asserted on next to the results. The identities fixture builds its store
 * straight on a key-value store so that it can pass in its own clock.
 */
#include "database/database.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "database/encoding.h"
#include "database/kv_store.h"
#include "db_test_util.h"
#include "rt/clock.h"
#include "support/json_log.h"

namespace pivra::database {
namespace {

using namespace std::string_literals;
using testing::Tree;

class DatabaseTest : public ::testing::Test {
 protected:
  // Records a failed open with EXPECT, because gtest's ASSERT macros do a plain return and cannot
  // be used in a function with a result. A failed open yields nullptr.
  std::unique_ptr<Database> OpenDB(bool readOnly = false) {
    auto db = Open(path_, readOnly, logger_);
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }
  // The stored checkpoints, raw.
  std::map<std::string, std::string> StoredCheckpoints() { return testing::DumpFile(path_).buckets["checkpoints"].values; }

  // Member order matters: path_ is built from dir_ and logger_ from log_. Destruction runs
  // backwards, so the directory is removed last of these.
  testing::TempDir dir_;
  std::string path_ = dir_.Path("database.db");
  std::shared_ptr<pivra::testing::JSONLogCapture> log_ = std::make_shared<pivra::testing::JSONLogCapture>();
  pivralog::Logger logger_{log_, pivralog::Level::Trace};
};

TEST_F(DatabaseTest, FreshFileHasTheTwoBucketsAndMode0600) {
  auto db = OpenDB();
  // Close returns an error that tests true on failure, so ASSERT_FALSE means the close worked. It
  // comes before the dump because DumpFile opens the same path itself.
  ASSERT_FALSE(db->Close());
  Tree want;
  // Naming a bucket through operator[] creates it empty, so the file must hold both buckets with
  // nothing in them.
  want.buckets["checkpoints"];
  want.buckets["identitiesV2"];
  EXPECT_EQ(testing::DumpFile(path_), want);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission, set-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Opening again changes nothing and migrates nothing.
  ASSERT_FALSE(OpenDB()->Close());
  EXPECT_EQ(testing::DumpFile(path_), want);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(DatabaseTest, FileLockedByAnotherProcessTimesOut) {
  ASSERT_FALSE(OpenDB()->Close());
  // The constructor returns after the child has printed its line, so the lock is already held when
  // timing starts.
  testing::FlockHolder holder(path_);
  auto start = std::chrono::steady_clock::now();
  auto db = Open(path_, false, logger_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(IsTimeoutError(db.error())) << db.error().Message();
  EXPECT_FALSE(IsCorruptionError(db.error()));
  // Open has to wait for at least a second before giving up; the test sets no upper bound.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_TRUE(IsTimeoutError(Wrap(db.error(), "could not open")));

  // The same path opens once the holder is killed, so the timed-out attempt left nothing behind
  // that blocks a later one.
  holder.Release();
  EXPECT_TRUE(OpenDB() != nullptr);
}

TEST_F(DatabaseTest, UnusableFilesAreCorruptionErrors) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Open reads it.
  std::ofstream(path_) << "this is not a database, only some text that is long enough to be looked at.";
  auto db = Open(path_, false, logger_);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(IsCorruptionError(db.error())) << db.error().Message();
  EXPECT_TRUE(IsCorruptionError(Wrap(db.error(), "could not open")));
  EXPECT_FALSE(IsTimeoutError(db.error()));

  // Failures that say nothing about the file are not.
  auto dirAsFile = Open(dir_.Dir(), false, logger_);
  ASSERT_FALSE(dirAsFile.has_value());
  EXPECT_FALSE(IsCorruptionError(dirAsFile.error())) << dirAsFile.error().Message();
  // An error whose text merely sounds like damage does not count: the kind is not judged by that
  // message.
  EXPECT_FALSE(IsCorruptionError(Error::New("checksum error")));
}

TEST_F(DatabaseTest, DamagedPageIsACorruptionError) {
  {
    auto db = OpenDB();
    std::vector<Checkpoint> cps;
    // An entry such as "1999" takes a 17-byte key and a 15-byte value, so 2000 of them come to
    // some 60 KB and the file reaches well past the block overwritten below.
    for (int i = 0; i < 2000; ++i) cps.push_back({{"file", "src", std::to_string(i)}, {.Offset = i}});
    db->CheckpointsStore().PutBatch(cps);
    ASSERT_FALSE(db->Close());
  }
  // Opening for both in and out keeps the existing content; out alone would truncate the file.
  std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites bytes 20480 to 24575 in place, leaving the file's start intact.
  f.seekp(5 * 4096);
  f << std::string(4096, '\x5a');
  f.close();
  auto db = Open(path_, false, logger_);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(IsCorruptionError(db.error())) << db.error().Message();
}

TEST_F(DatabaseTest, CheckpointsAreStoredByteExact) {
  auto db = OpenDB();
  auto& store = db->CheckpointsStore();
  const domain::CheckpointKey a{"file", "app", ""}, j{"journald", "j", ""}, e{"postgres", "db", "q"};
  const Checkpoint batch[] = {
      {a, {.Offset = 10}},
      {j, {.Cursor = "s=1"}},
      {e, {}},
      {a, {.Offset = 20}},  // the later one of a key wins
  };
  store.PutBatch(batch);

  // Find tells a missing key (nullopt) from a stored empty position, while Get returns a default
  // Position for both.
  EXPECT_EQ(store.Find(a), std::optional(domain::Position{.Offset = 20}));
  EXPECT_EQ(store.Get(j), (domain::Position{.Offset = 0, .Cursor = "s=1"}));
  EXPECT_EQ(store.Find(e), std::optional(domain::Position{}));  // stored, as {}
  EXPECT_EQ(store.Find({"file", "app", "other"}), std::nullopt);
  EXPECT_EQ(store.Get({"file", "app", "other"}), domain::Position{});
  ASSERT_FALSE(db->Close());

  // Each key field is a two-byte big-endian length followed by its bytes. The literals are split
  // because "\x04" directly before "file" would take the f as another hex digit, and the s suffix
  // keeps the embedded zero bytes.
  std::map<std::string, std::string> want = {
      {"\x00\x04" "file" "\x00\x03" "app" "\x00\x00"s, R"({"offset":20})"},
      {"\x00\x08" "journald" "\x00\x01" "j" "\x00\x00"s, R"({"cursor":"s=1"})"},
      {"\x00\x08" "postgres" "\x00\x02" "db" "\x00\x01" "q"s, "{}"},
  };
  EXPECT_EQ(StoredCheckpoints(), want);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(DatabaseTest, CheckpointFailuresAreLoggedNotReturned) {
  auto db = OpenDB();
  auto& store = db->CheckpointsStore();
  // A field length has to fit in two bytes, at most 65535, so 70000 characters cannot be encoded.
  // The bad entry is logged and the good one in the same batch is still stored.
  const domain::CheckpointKey good{"file", "s", "1"}, tooLong{"file", "s", std::string(70000, 'x')};
  const Checkpoint batch[] = {{good, {.Offset = 1}}, {tooLong, {.Offset = 2}}};
  store.PutBatch(batch);
  EXPECT_EQ(store.Get(good).Offset, 1);
  EXPECT_EQ(log_->With("Could not json marshal checkpoint.").size(), 1u);

  // A value that does not read as a position counts as none, with a log
  // line naming the key.
  ASSERT_FALSE(db->Close());
  // LoadFile opens the path itself, hence the Close before it. It merges into the existing
  // buckets, so the checkpoint stored for good survives and is read again further down.
  testing::LoadFile(path_, [] {
    Tree t;
    t.buckets["checkpoints"].values[*EncodeCheckpointKey({"file", "s", "bad"})] = "{\"offset\":\"x\"}";
    return t;
  }());
  // The new handle is opened before the assignment destroys the old one, so this relies on the old
  // one being closed already.
  db = OpenDB();
  EXPECT_EQ(db->CheckpointsStore().Find({"file", "s", "bad"}), std::nullopt);
  auto lines = log_->With("Could not read checkpoint from database.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["key"], nlohmann::json::parse(R"({"SourceType":"file","SourceName":"s","SourceIdentifier":"bad"})"));
  EXPECT_TRUE(lines[0].contains("error"));

  // A store that cannot write logs the failed transaction.
  ASSERT_FALSE(db->Close());
  auto ro = OpenDB(true);
  ro->CheckpointsStore().PutBatch(batch);
  // Counts just the write failure; the entry that cannot be encoded is in this batch too and has
  // its own message.
  EXPECT_EQ(log_->With("Could not write checkpoints to database.").size(), 1u);
  EXPECT_EQ(ro->CheckpointsStore().Get(good).Offset, 1);
  // After Close, reads fail softly.
  ASSERT_FALSE(ro->Close());
  EXPECT_EQ(ro->CheckpointsStore().Get(good), domain::Position{});
  // One line comes from the unreadable value earlier, the other from the read after Close.
  EXPECT_EQ(log_->With("Could not read checkpoint from database.").size(), 2u);
}

TEST_F(DatabaseTest, CheckpointsFromManyThreads) {
  auto db = OpenDB();
  auto& store = db->CheckpointsStore();
  constexpr int kThreads = 4, kRounds = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      const domain::CheckpointKey key{"file", "s" + std::to_string(t), "id"};
      for (int i = 1; i <= kRounds; ++i) {
        const Checkpoint c[] = {{key, {.Offset = i}}};
        store.PutBatch(c);
        // Each thread has its own key, so it must read back exactly what it just wrote, whatever
        // the other threads commit in between.
        EXPECT_EQ(store.Get(key).Offset, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(store.Get({"file", "s" + std::to_string(t), "id"}).Offset, kRounds);
  EXPECT_TRUE(log_->Lines().empty());
}

// The identities store on a fake clock, in UTC, so "lastSeen" is exact.
class DatabaseIdentities : public DatabaseTest {
 protected:
  // Saves TZ because the environment is shared by the whole test process. Opening and closing
  // through Database first creates the buckets, which opening the bare key-value store does not
  // set up.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) savedTZ_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_FALSE(OpenDB()->Close());
    Reopen();
  }
  void Reopen() {
    // The store works on *kv_, so it goes first; kv_ then lets go of the file before the path is
    // opened again.
    store_.reset();
    kv_.reset();
    auto s = kv::Store::Open(path_, {});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    kv_ = std::move(*s);
    store_ = std::make_unique<IdentitiesStore>(*kv_, logger_, clock_);
  }
  void TearDown() override {
    // An unset TZ differs from an empty one, so it is restored by removing the variable.
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The stored set, raw.
  std::map<std::string, std::string> Set(const std::string& name) {
    // A missing set comes out as an empty map here, since operator[] adds it to the temporary
    // dump; SetExists tells the two apart.
    return testing::Dump(*kv_).buckets["identitiesV2"].buckets[name].values;
  }
  bool SetExists(const std::string& name) { return testing::Dump(*kv_).buckets["identitiesV2"].buckets.contains(name); }

  std::optional<std::string> savedTZ_;
  std::unique_ptr<kv::Store> kv_;
  rt::FakeClock clock_;  // 2024-01-01T00:00:00Z
  // Declared last so that it is destroyed before the key-value store and clock it was given.
  std::unique_ptr<IdentitiesStore> store_;
};

const IdentityKey kA{.Value = 1, .Size = 256}, kB{.Value = 2, .Size = 256}, kC{.Value = 3, .Size = 100};

TEST_F(DatabaseIdentities, PutThenChangeKeyCommitsTheNewKeyOnly) {
  EXPECT_FALSE(SetExists("src"));
  auto tx = store_->Transaction("src");
  tx.Put({kA.Value, kA.Size, "file-a"});
  // Moves the staged identity to kB, so kA never reaches the file.
  tx.ChangeKey(kA, kB);
  tx.Commit();

  // The key is the size, 256 as 01 00, then the value 2 in eight bytes, both big-endian.
  std::map<std::string, std::string> want = {
      {"\x01\x00\x00\x00\x00\x00\x00\x00\x00\x02"s, R"({"lastSeen":"2024-01-01T00:00:00Z","id":"file-a"})"}};
  EXPECT_EQ(Set("src"), want);
  EXPECT_EQ(store_->Get("src", kB), (Identity{kB.Value, kB.Size, "file-a"}));
  EXPECT_EQ(store_->Get("src", kA), std::nullopt);
  EXPECT_EQ(store_->Get("other", kB), std::nullopt);  // sets are separate
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(DatabaseIdentities, StagedChangesAndWhatReadsSee) {
  {
    auto tx = store_->Transaction("src");
    tx.Put({kA.Value, kA.Size, "a"});
    tx.Put({kC.Value, kC.Size, "c"});
    tx.Commit();
  }
  // Moves the clock to 00:00:01.5, so rewritten entries can be told from those committed at
  // 00:00:00.
  clock_.Advance(std::chrono::milliseconds(1500));
  auto tx = store_->Transaction("src");
  tx.Put({kB.Value, kB.Size, "b"});
  // Get sees the staged write; GetWithMarkSeen and the store only what is
  // committed.
  EXPECT_EQ(tx.Get(kB), (Identity{kB.Value, kB.Size, "b"}));
  EXPECT_EQ(tx.GetWithMarkSeen(kB), std::nullopt);
  EXPECT_EQ(store_->Get("src", kB), std::nullopt);
  // A staged removal hides nothing from Get, and a key staged both ways
  // (Delete, then GetWithMarkSeen) ends deleted.
  tx.Delete(kC);
  EXPECT_EQ(tx.Get(kC), (Identity{kC.Value, kC.Size, "c"}));
  EXPECT_EQ(tx.GetWithMarkSeen(kC), (Identity{kC.Value, kC.Size, "c"}));
  // Marked seen: rewritten with the new time.
  EXPECT_EQ(tx.GetWithMarkSeen(kA), (Identity{kA.Value, kA.Size, "a"}));
  // ChangeKey of a key that is nowhere does nothing.
  tx.ChangeKey({.Value = 99, .Size = 1}, {.Value = 98, .Size = 1});
  tx.Commit();

  // kA was marked seen and kB newly put, so both carry the later time. kC is gone although it was
  // marked seen after its removal was staged.
  std::map<std::string, std::string> want = {
      {EncodeIdentityKey(kA), R"({"lastSeen":"2024-01-01T00:00:01.5Z","id":"a"})"},
      {EncodeIdentityKey(kB), R"({"lastSeen":"2024-01-01T00:00:01.5Z","id":"b"})"},
  };
  EXPECT_EQ(Set("src"), want);

  // Put withdraws a staged removal; Delete a staged write.
  auto tx2 = store_->Transaction("src");
  tx2.Delete(kA);
  tx2.Put({kA.Value, kA.Size, "a2"});
  tx2.Put({kC.Value, kC.Size, "c2"});
  tx2.Delete(kC);
  tx2.Commit();
  EXPECT_EQ(store_->Get("src", kA), (Identity{kA.Value, kA.Size, "a2"}));
  EXPECT_EQ(store_->Get("src", kC), std::nullopt);
}

TEST_F(DatabaseIdentities, UnreadableValuesCountAsMissing) {
  // Releases the file for LoadFile. Reopen replaces store_ before it is used again.
  kv_.reset();
  testing::LoadFile(path_, [] {
    Tree t;
    auto& set = t.buckets["identitiesV2"].buckets["src"];
    set.values[EncodeIdentityKey(kA)] = "not json";
    // Well-formed JSON, but a lastSeen that is not a time makes the whole value unreadable, ID
    // included.
    set.values[EncodeIdentityKey(kB)] = R"({"lastSeen":"soon","id":"b"})";
    return t;
  }());
  Reopen();
  EXPECT_EQ(store_->Get("src", kA), std::nullopt);
  EXPECT_EQ(store_->Get("src", kB), std::nullopt);
  // Unlike an unreadable checkpoint, an unreadable identity is not logged.
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(DatabaseIdentities, FailuresAreLogged) {
  // On a read-only file a commit fails; one with nothing staged does not
  // even try.
  store_.reset();
  kv_.reset();
  auto ro = kv::Store::Open(path_, {.readOnly = true});
  ASSERT_TRUE(ro.has_value());
  IdentitiesStore store(**ro, logger_, clock_);
  store.Transaction("src").Commit();
  EXPECT_TRUE(log_->Lines().empty());
  auto tx = store.Transaction("src");
  tx.Put({kA.Value, kA.Size, "a"});
  tx.Commit();
  auto lines = log_->With("Could not commit identities");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");

  // With the store closed, the lookup itself fails, and that is logged, unlike a key that is
  // simply absent.
  ASSERT_FALSE((*ro)->Close());
  EXPECT_EQ(store.Get("src", kA), std::nullopt);
  lines = log_->With("Could not read identity from database.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["identity"], nlohmann::json::parse(R"({"Value":1,"Size":256})"));
}

TEST_F(DatabaseIdentities, DatabaseGivesAWorkingStore) {
  // The fixture's own handle has to let go of the file before OpenDB opens it.
  store_.reset();
  kv_.reset();
  auto db = OpenDB();
  auto tx = db->IdentitiesStore().Transaction("src");
  tx.Put({kA.Value, kA.Size, "a"});
  tx.Commit();
  EXPECT_EQ(db->IdentitiesStore().Get("src", kA), (Identity{kA.Value, kA.Size, "a"}));
}

}  // namespace
}  // namespace pivra::database
