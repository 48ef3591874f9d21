/*
 * Exercises the key-value store on a real file in a temporary directory: nested buckets,
 * transactions, locking, damage and the on-disk form. Writes go through an Update callback, which
 * commits when it returns an empty Error and rolls back when it returns a set one; View runs a
 * reading callback in the same way. Expected contents are mostly built as a Tree and compared with
 * a Dump of the store, so stray data fails a test just as missing data does. An open store holds a
 * lock on its file, so a writer can reopen the path once the earlier store has let go.
 */
#include "database/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "db_test_util.h"
#include "x/syserr.h"

namespace pivra::database::kv {
namespace {

using testing::Dump;
using testing::TempDir;
using testing::Tree;

class DatabaseKVStore : public ::testing::Test {
 protected:
  // Gives null when opening fails, after recording the failure. The streamed message is evaluated
  // only when the expectation fails, so error() is not touched on a successful open.
  std::unique_ptr<Store> OpenStore(Options opts = {}) {
    auto s = Store::Open(path_, opts);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Runs one transaction per call, so the value is committed by the time this returns without an
  // error. An error from the bucket or from the write becomes the callback's result and undoes the
  // creation of the bucket too.
  Error Put(Store& s, std::string bucket, std::string k, std::string v) {
    return s.Update([&](Tx& tx) -> Error {
      auto b = tx.Root().CreateChildIfNotExists(bucket);
      if (!b) return b.error();
      return b->Put(k, v);
    });
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_.Path("database.db");
};

TEST_F(DatabaseKVStore, WalksKeysAndBucketsInByteOrder) {
  // Signed-char order, insertion order or text collation would each put
  // some of these elsewhere; a prefix comes before its extensions.
  std::vector<std::string> keys = {std::string("\x00", 1), std::string("\x00\x00", 2), "\x7f", "\x80", "\xff",
                                   "a", "ab", "b", "B", std::string("a\x00", 2), "\xff\xff"};
  // The shuffle keeps insertion order from passing for sorted order, and the fixed seed makes a
  // failure repeatable with the same standard library.
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  auto s = OpenStore();
  // An Error converts to true when it is set, so ASSERT_FALSE on a result means that the call
  // succeeded.
  ASSERT_FALSE(s->Update([&](Tx& tx) -> Error {
    auto b = tx.Root().CreateChild("b");
    if (!b) return b.error();
    for (const auto& k : shuffled) {
      // The value is derived from its key, which lets the walk below notice a value handed out
      // with the wrong key.
      if (Error e = b->Put(k, "v" + k)) return e;
      // A child bucket takes the same name as a key beside it: the two are separate namespaces
      // within one bucket, and neither may hide or replace the other.
      if (auto c = b->CreateChild(k); !c) return c.error();
    }
    return {};
  }));
  // In hex where unprintable, the expected order is 00, 00 00, B, a, a 00, ab, b, 7f, 80, ff, ff
  // ff.
  std::sort(keys.begin(), keys.end());  // std::string compares bytes as unsigned
  std::vector<std::string> walked, children;
  ASSERT_FALSE(s->View([&](Tx& tx) -> Error {
    auto b = tx.Root().Child("b");
    // Child answers in two layers: the outer one carries an error, the inner one is empty when
    // there is no such bucket.
    if (!b || !*b) return Error::New("bucket b missing");
    if (Error e = (*b)->ForEach([&](std::string_view k, std::string_view v) -> Error {
          EXPECT_EQ(v, "v" + std::string(k));
          // Copied into an owned string, so the list does not depend on how long the view stays
          // valid.
          walked.emplace_back(k);
          return {};
        })) {
      return e;
    }
    return (*b)->ForEachChild([&](std::string_view n) -> Error {
      children.emplace_back(n);
      return {};
    });
  }));
  EXPECT_EQ(walked, keys);
  EXPECT_EQ(children, keys);
}

TEST_F(DatabaseKVStore, BucketsNestAndSurviveReopening) {
  {
    // The inner scope destroys this store before the second one opens, so what is read back must
    // have come from the file.
    auto s = OpenStore();
    ASSERT_FALSE(s->Update([&](Tx& tx) -> Error {
      auto a = tx.Root().CreateChild("a");
      if (!a) return a.error();
      if (auto e = tx.Root().CreateChild("empty"); !e) return e.error();
      auto a1 = a->CreateChild("a1");
      if (!a1) return a1.error();
      if (Error e = a1->Put("k", "")) return e;  // an empty value is a value
      auto deep = a1->CreateChild("deep");
      if (!deep) return deep.error();
      return deep->Put("x", "y");
    }));
    ASSERT_FALSE(s->Close());
  }
  auto s = OpenStore();
  Tree want;
  // Naming the entry is enough to create it, so the expectation includes a bucket with nothing in
  // it.
  want.buckets["empty"];
  want.buckets["a"].buckets["a1"].values["k"] = "";
  want.buckets["a"].buckets["a1"].buckets["deep"].values["x"] = "y";
  EXPECT_EQ(Dump(*s), want);

  ASSERT_FALSE(s->View([&](Tx& tx) -> Error {
    auto a = tx.Root().Child("a");
    auto a1 = (*a)->Child("a1");
    auto v = (*a1)->Get("k");
    // Three separate facts: the read worked, the key exists, and its value has length zero. The
    // missing key below differs in the second one, which is why Get cannot report absence as an
    // empty string.
    EXPECT_TRUE(v.has_value() && v->has_value() && (*v)->empty());
    auto missing = (*a1)->Get("nope");
    EXPECT_TRUE(missing.has_value() && !missing->has_value());
    return {};
  }));

  // Deleting a bucket takes everything below it; a new bucket of the same
  // name starts empty.
  ASSERT_FALSE(s->Update([&](Tx& tx) -> Error {
    // Deletion and re-creation share one transaction, so the new bucket must not pick up rows that
    // the deletion has yet to commit.
    if (Error e = tx.Root().DeleteChild("a")) return e;
    auto a = tx.Root().CreateChild("a");
    if (!a) return a.error();
    auto a1 = a->CreateChild("a1");
    return a1 ? Error() : a1.error();
  }));
  // The fresh Tree drops k and deep from the expectation. Creating a1 again matters: leftovers of
  // the old a1 that were still reachable by name would show up under it.
  want.buckets["a"] = Tree{};
  want.buckets["a"].buckets["a1"];
  EXPECT_EQ(Dump(*s), want);
}

TEST_F(DatabaseKVStore, BucketErrors) {
  auto s = OpenStore();
  ASSERT_FALSE(Put(*s, "a", "k", "v"));
  Error exists = s->Update([&](Tx& tx) -> Error {
    auto b = tx.Root().CreateChild("a");
    return b ? Error() : b.error();
  });
  EXPECT_TRUE(exists.Is(ErrBucketExists)) << exists.Message();
  Error missing = s->Update([&](Tx& tx) { return tx.Root().DeleteChild("nope"); });
  EXPECT_TRUE(missing.Is(ErrBucketNotFound)) << missing.Message();
  // The read-only transaction hands out the bucket as usual; the refusal comes from Put, and View
  // passes the callback's error on to the caller.
  Error write = s->View([&](Tx& tx) -> Error {
    auto b = tx.Root().Child("a");
    return (*b)->Put("k", "w");
  });
  EXPECT_TRUE(write.Is(ErrTxNotWritable)) << write.Message();
}

TEST_F(DatabaseKVStore, UpdateIsAllOrNothing) {
  auto s = OpenStore();
  ASSERT_FALSE(Put(*s, "a", "k", "old"));
  const Error boom = Error::New("boom");
  // Three kinds of change are pending when the callback fails: an overwritten value, a new key and
  // a new bucket. Each has to be undone, so the Tree below holds the old value alone.
  Error err = s->Update([&](Tx& tx) -> Error {
    auto a = tx.Root().Child("a");
    if (Error e = (*a)->Put("k", "new")) return e;
    if (Error e = (*a)->Put("k2", "v2")) return e;
    if (auto b = tx.Root().CreateChild("b"); !b) return b.error();
    // The transaction sees its own writes.
    auto v = (*a)->Get("k");
    EXPECT_EQ(v.value().value_or(""), "new");
    return boom;
  });
  EXPECT_EQ(err, boom);
  Tree want;
  want.buckets["a"].values["k"] = "old";
  EXPECT_EQ(Dump(*s), want);
}

TEST_F(DatabaseKVStore, ViewReadsBesideARunningUpdate) {
  auto s = OpenStore();
  ASSERT_FALSE(Put(*s, "a", "k", "old"));
  // The two promises fix the order: the writer puts the new value, the view reads, then the writer
  // commits. A View that waited for the open write transaction would hang here, since the writer
  // waits for the view in turn.
  std::promise<void> written, viewed;
  auto writer = std::async(std::launch::async, [&] {
    return s->Update([&](Tx& tx) -> Error {
      auto a = tx.Root().Child("a");
      if (Error e = (*a)->Put("k", "new")) return e;
      written.set_value();
      // Holds the write transaction open until the view has read.
      viewed.get_future().wait();
      return {};
    });
  });
  // Without this wait the view could run before the write had happened, and reading the old value
  // would prove nothing.
  written.get_future().wait();
  std::string seen;
  Error err = s->View([&](Tx& tx) -> Error {
    auto a = tx.Root().Child("a");
    auto v = (*a)->Get("k");
    if (!v) return v.error();
    seen = v->value_or("");
    return {};
  });
  // Must come before writer.get(), because the writer cannot finish its transaction until this is
  // set.
  viewed.set_value();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, "old");
  // Besides checking the result, get() waits for the commit, so the dump below must find the new
  // value.
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(Dump(*s).buckets["a"].values["k"], "new");
}

TEST_F(DatabaseKVStore, ReadOnlyOpening) {
  auto missing = Store::Open(path_, {.readOnly = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT) << missing.error().Message();
  // A read-only open must not leave an empty file behind when it fails.
  EXPECT_FALSE(std::filesystem::exists(path_));

  {
    // There is no Close here: the read-only open below relies on the destructor to release the
    // file.
    auto s = OpenStore();
    ASSERT_FALSE(Put(*s, "a", "k", "v"));
  }
  auto ro = OpenStore({.readOnly = true});
  EXPECT_EQ(Dump(*ro).buckets["a"].values["k"], "v");
  // The callback itself would succeed, so the error can only come from the store.
  Error err = ro->Update([](Tx&) { return Error(); });
  EXPECT_TRUE(err.Is(ErrDatabaseReadOnly)) << err.Message();
  // Readers share the file; a writer must wait for them.
  auto ro2 = Store::Open(path_, {.readOnly = true, .lockTimeout = std::chrono::milliseconds(0)});
  EXPECT_TRUE(ro2.has_value());
  // Both readers are still open at this point, so the writer uses up its 50 ms and gives up.
  auto rw = Store::Open(path_, {.lockTimeout = std::chrono::milliseconds(50)});
  ASSERT_FALSE(rw.has_value());
  EXPECT_EQ(rw.error(), ErrTimeout);
}

TEST_F(DatabaseKVStore, NewFileIsPrivateAndDescriptorsCloseOnExec) {
  auto s = OpenStore();
  ASSERT_FALSE(Put(*s, "a", "k", "v"));
  // Also a reader's connection.
  ASSERT_FALSE(s->View([](Tx& tx) { return testing::ErrOf(tx.Root().Child("a")); }));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  int seen = 0;
  // On Linux this directory has one symbolic link per open descriptor of the process, pointing at
  // the opened file.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // rfind with position 0 tests for a prefix, which leaves out descriptors that have nothing to
    // do with the temporary directory.
    if (ec || target.string().rfind(dir_.Dir(), 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory iterator's own descriptor
    ++seen;
    EXPECT_TRUE(flags & FD_CLOEXEC) << target;
  }
  // Guards against a loop that matched nothing and so checked nothing.
  EXPECT_GE(seen, 3) << "the lock, the writer and a reader";
}

TEST_F(DatabaseKVStore, LockHeldElsewhereTimesOut) {
  auto first = OpenStore();
  auto start = std::chrono::steady_clock::now();
  // The holder lives in this same process, so the lock has to work between two stores of one
  // process and not just between processes.
  auto second = Store::Open(path_, {.lockTimeout = std::chrono::milliseconds(200)});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrTimeout);
  // Only a lower bound is checked, since a busy machine may wake the waiter later.
  EXPECT_GE(waited, std::chrono::milliseconds(200));

  // Closing releases it.
  ASSERT_FALSE(first->Close());
  // With a zero timeout there is no time to wait, so the lock must already be free when Close
  // returns.
  auto third = Store::Open(path_, {.lockTimeout = std::chrono::milliseconds(0)});
  EXPECT_TRUE(third.has_value());
}

TEST_F(DatabaseKVStore, ClosedStoreRefusesTransactions) {
  auto s = OpenStore();
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(s->View([](Tx&) { return Error(); }), ErrDatabaseNotOpen);
  EXPECT_EQ(s->Update([](Tx&) { return Error(); }), ErrDatabaseNotOpen);
  // Closing a second time is not an error.
  EXPECT_FALSE(s->Close());
}

// What a damaged file gives at opening; every case must be told apart from
// a passing failure.
TEST_F(DatabaseKVStore, DamagedFilesAreReportedAsSuch) {
  // A file of several pages: buckets with enough entries.
  auto build = [&] {
    // Starting from a new file keeps the damage of one case out of the next.
    std::filesystem::remove(path_);
    auto s = OpenStore();
    ASSERT_FALSE(s->Update([&](Tx& tx) -> Error {
      // The 1200 values of 40 bytes come to 48000 bytes, more than eleven pages of 4096, so the
      // pages damaged below do exist.
      for (int b = 0; b < 4; ++b) {
        auto bucket = tx.Root().CreateChild("bucket" + std::to_string(b));
        if (!bucket) return bucket.error();
        for (int i = 0; i < 300; ++i) {
          if (Error e = bucket->Put(fmt::format("key-{:05d}", i), std::string(40, 'v'))) return e;
        }
      }
      return {};
    }));
    // Closing folds the log into the main file and releases the lock; damage done earlier could
    // miss pages that were still in the log.
    ASSERT_FALSE(s->Close());
  };
  auto overwrite = [&](off_t at, const std::string& bytes) {
    // Opened without O_TRUNC, so the bytes outside the written range stay as they were.
    int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    const Error* want;
  };
  // Page n starts at (n - 1) * 4096, so 2 * 4096 is the start of page 3, and 6 * 4096 + 100 lies
  // in page 7, where the 3000 cleared bytes end before page 8. Truncation keeps the first five
  // pages. Strings with zero bytes need the explicit length, or they would end at the first one.
  std::vector<Case> cases = {
      {"garbage", [&] { std::ofstream(path_, std::ios::trunc) << std::string(8192, 'x'); }, &ErrInvalid},
      {"page 3 overwritten", [&] { overwrite(2 * 4096, std::string(4096, '\xa5')); }, &ErrChecksum},
      {"a leaf page cleared", [&] { overwrite(6 * 4096 + 100, std::string(3000, '\0')); }, &ErrChecksum},
      {"truncated", [&] { ASSERT_EQ(truncate(path_.c_str(), 5 * 4096), 0); }, &ErrChecksum},
      {"newer format", [&] { overwrite(60, std::string("\0\0\0\x02", 4)); }, &ErrVersionMismatch},
      {"not ours",
       [&] {
         // The old file goes first, so the tool creates a database of its own instead of adding a
         // table to ours. A well-formed SQLite file is therefore still refused.
         std::filesystem::remove(path_);
         testing::RunCommand("sqlite3 " + path_ + " 'CREATE TABLE t(x)'");
       },
       &ErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    c.damage();
    auto s = Store::Open(path_, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
  }
}

TEST_F(DatabaseKVStore, Sqlite3ToolReadsTheFile) {
  auto s = OpenStore();
  ASSERT_FALSE(s->Update([&](Tx& tx) -> Error {
    auto cp = tx.Root().CreateChild("checkpoints");
    if (!cp) return cp.error();
    // The literal is split because a hex escape takes every hex digit after it, and the f of file
    // is one. The length 6 counts two prefix bytes and four letters, giving 000466696C65 below.
    if (Error e = cp->Put(std::string("\x00\x04" "file", 6), "{\"offset\":5}")) return e;
    auto v2 = tx.Root().CreateChild("identitiesV2");
    if (!v2) return v2.error();
    return testing::ErrOf(v2->CreateChild("src"));
  }));
  // The queries the layout comment gives, while the store is open.
  std::string buckets = testing::RunCommand(
      "sqlite3 -readonly " + path_ + " 'SELECT id, parent, CAST(name AS TEXT) FROM buckets ORDER BY id'");
  // Ids follow creation order, and parent 0 marks a bucket directly under the root; src names
  // identitiesV2, id 2, as its parent.
  EXPECT_EQ(buckets, "1|0|checkpoints\n2|0|identitiesV2\n3|2|src\n");
  std::string entries = testing::RunCommand(
      "sqlite3 -readonly " + path_ +
      " 'SELECT CAST(b.name AS TEXT), hex(e.key), CAST(e.value AS TEXT) FROM entries e JOIN buckets b ON b.id = "
      "e.bucket ORDER BY e.bucket, e.key'");
  EXPECT_EQ(entries, "checkpoints|000466696C65|{\"offset\":5}\n");
  ASSERT_FALSE(s->Close());
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal")) << "the log is folded back at close";
  EXPECT_EQ(testing::RunCommand("sqlite3 -readonly " + path_ + " 'PRAGMA quick_check'"), "ok\n");
}

TEST_F(DatabaseKVStore, ConcurrentReadersAndWriters) {
  auto s = OpenStore();
  ASSERT_FALSE(s->Update([](Tx& tx) { return testing::ErrOf(tx.Root().CreateChild("n")); }));
  constexpr int kThreads = 4, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t. What is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Error e = s->Update([&](Tx& tx) -> Error {
          auto n = tx.Root().Child("n");
          // Thread and round make every key distinct, such as 2-007, so no write replaces another.
          return (*n)->Put(fmt::format("{}-{:03d}", t, i), std::to_string(i));
        });
        EXPECT_FALSE(e) << e.Message();
        // Every view sees this thread's last write.
        e = s->View([&](Tx& tx) -> Error {
          auto n = tx.Root().Child("n");
          auto v = (*n)->Get(fmt::format("{}-{:03d}", t, i));
          if (!v) return v.error();
          EXPECT_EQ(v->value_or(""), std::to_string(i));
          return {};
        });
        EXPECT_FALSE(e) << e.Message();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 50 rounds gives 200 keys; a lost update would leave fewer.
  EXPECT_EQ(Dump(*s).buckets["n"].values.size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace pivra::database::kv
