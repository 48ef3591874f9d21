#include "sources/files/scanner.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/db_test_util.h"
#include "domain/signals.h"
#include "sources/files/log_lines.h"
#include "x/syserr.h"

namespace pivra::files {
namespace {

namespace fs = std::filesystem;
using database::testing::TempDir;

using testlog::Lines;

// Text lines whose content depends on `seed`, so that different seeds give
// different identities; random enough that compressed copies stay large.
std::string Data(size_t n, int seed = 0) {
  std::string s;
  uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(seed + 1);
  for (int i = 0; s.size() < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    s += fmt::format("line {} {:016x}\n", i, x);
  }
  s.resize(n);
  return s;
}

Regex Re(const std::string& expr) { return Regex{expr, std::make_shared<const re2::RE2>(expr)}; }

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(tmp_.Path("database.db"), false, log_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    ids_.emplace(NewIdentities(db_->IdentitiesStore(), "src", log_));
    scanner_ = newScanner(&*ids_, {}, log_);
    fs::create_directory(dir_);
    scanner_->SetDirectories({Dir(dir_)});
  }
  void TearDown() override {
    scanner_.reset();
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }

  static FileDirectory Dir(const std::string& path, const std::string& expr = "\\.log$") {
    return FileDirectory{path, Re(expr), std::nullopt};
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& data, bool append = false) {
    std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << data;
  }
  static fileNode NodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return getFileNode(st);
  }
  std::optional<std::string> Stored(const Checksums& sums) {
    auto c = sums.NthLargest(0);
    if (!c) return std::nullopt;
    auto got = db_->IdentitiesStore().Get("src", {c->Value, c->Size});
    if (!got) return std::nullopt;
    return got->ID;
  }
  // The one record of a pass.
  FileChange One() {
    auto got = scanner_->Scan();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? FileChange{} : got.front();
  }

  TempDir tmp_;
  std::string dir_ = tmp_.Path("logs");
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  pivralog::Logger log_{lines_, pivralog::Level::Debug};
  std::unique_ptr<database::Database> db_;
  std::optional<Identities> ids_;
  std::unique_ptr<Scanner> scanner_;
};

TEST_F(ScannerTest, EmptyFileIsReportedOnceItHasData) {
  Write(P("a.log"), "");
  EXPECT_TRUE(scanner_->Scan().empty());
  Write(P("a.log"), Data(300));
  auto c = One();
  EXPECT_EQ(c.Changes, FileChangeNew);
  EXPECT_EQ(c.NewSize, 300);
  EXPECT_EQ(c.NewPath, P("a.log"));
  EXPECT_EQ(c.ID.size(), 36u);
  ASSERT_TRUE(c.FileOpener);
  EXPECT_TRUE(scanner_->Scan().empty());
}

TEST_F(ScannerTest, RenameKeepsIdentityAndOpenerFollows) {
  for (bool append : {false, true}) {
    SCOPED_TRACE(append);
    const std::string from = append ? "c.log" : "a.log", to = append ? "d.log" : "b.log";
    Write(P(from), Data(600, append));
    auto added = One();
    fs::rename(P(from), P(to));
    if (append) Write(P(to), "more\n", true);
    auto c = One();
    EXPECT_EQ(c.ID, added.ID);
    EXPECT_EQ(c.NewPath, P(to));
    if (append) {
      EXPECT_EQ(c.Changes, FileChangeMoved | FileChangeSize);
      EXPECT_EQ(c.NewSize, 605);
    } else {
      EXPECT_EQ(c.Changes, FileChangeMoved);
    }
    // The opener handed out under the old name opens the file at its new one.
    auto f = added.FileOpener();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->Path(), P(to));
    EXPECT_TRUE(scanner_->Scan().empty());
  }
}

// Renamed to a name the patterns leave out (a rotation's a.log.1), in the
// same directory: it is gone from the set, but the opener handed out for it
// still finds it, so a tailer that had closed it can read it to its end;
// moved out of the directories of the set, it is not found.
TEST_F(ScannerTest, OpenerFollowsARenameOutOfThePatternsWithinTheDirectory) {
  Write(P("a.log"), Data(600));
  auto added = One();
  fs::rename(P("a.log"), P("a.log.1"));
  Write(P("a.log.1"), "more\n", true);
  auto removed = One();
  EXPECT_EQ(removed.Changes, FileChangeRemoved);
  EXPECT_EQ(removed.ID, added.ID);
  auto f = added.FileOpener();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Path(), P("a.log.1"));

  Write(P("b.log"), Data(600, 1));
  added = One();
  fs::rename(P("b.log"), tmp_.Path("b.log"));
  EXPECT_EQ(One().Changes, FileChangeRemoved);
  EXPECT_FALSE(added.FileOpener().has_value());
}

// Truncated and written again between two passes: smaller is the plain
// case; as large or larger (copytruncate under a busy writer) the first
// bytes give the rewrite away.
TEST_F(ScannerTest, TruncationRemovesThenReportsNewIdentity) {
  for (size_t size : {300, 600, 900}) {
    SCOPED_TRACE(size);
    Write(P("a.log"), Data(600));
    auto added = One();
    ASSERT_EQ(added.Changes, FileChangeNew);
    Write(P("a.log"), Data(size, 7));
    // A rewrite to the same size within one clock tick keeps the old
    // modification time; time passes between two real writes.
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P("a.log").c_str(), later, 0), 0);
    auto removed = One();
    EXPECT_EQ(removed.Changes, FileChangeRemoved);
    EXPECT_EQ(removed.ID, added.ID);
    auto again = One();
    EXPECT_EQ(again.Changes, FileChangeNew);
    EXPECT_EQ(again.NewSize, static_cast<int64_t>(size));
    EXPECT_NE(again.ID, added.ID);
    EXPECT_FALSE(again.Copy);
    fs::remove(P("a.log"));
    ASSERT_EQ(One().Changes, FileChangeRemoved);
  }
}

TEST_F(ScannerTest, DroppingToZeroBytesIsARemoval) {
  Write(P("a.log"), Data(300));
  auto added = One();
  Write(P("a.log"), "");
  auto removed = One();
  EXPECT_EQ(removed.Changes, FileChangeRemoved);
  EXPECT_EQ(removed.ID, added.ID);
  EXPECT_TRUE(scanner_->Scan().empty());
}

TEST_F(ScannerTest, CopiesAreReadOnce) {
  const std::string data = Data(600);
  // The copy that sorts later is suppressed.
  Write(P("a.log"), data);
  auto a = One();
  Write(P("b.log"), data);
  EXPECT_TRUE(scanner_->Scan().empty());
  EXPECT_EQ(lines_->Count({"File is a duplicate of another file.", "b.log\",\"duplicateOf", a.ID}), 1);
  // Its growth is not reported while it is suppressed.
  Write(P("b.log"), "x\n", true);
  EXPECT_TRUE(scanner_->Scan().empty());

  // When the reported one goes, the copy takes over with its current size.
  fs::remove(P("a.log"));
  auto got = scanner_->Scan();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Changes, FileChangeRemoved);
  EXPECT_EQ(got[0].ID, a.ID);
  EXPECT_EQ(got[1].Changes, FileChangeNew);
  EXPECT_EQ(got[1].ID, a.ID);
  EXPECT_EQ(got[1].NewPath, P("b.log"));
  EXPECT_EQ(got[1].NewSize, 602);
  EXPECT_FALSE(a.Copy);
  EXPECT_TRUE(got[1].Copy) << "a copy taking the identity over says so";

  // A copy that sorts first takes the identity over: removal, then new.
  Write(P("0.log"), data + "x\n");
  got = scanner_->Scan();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Changes, FileChangeRemoved);
  EXPECT_EQ(got[0].ID, a.ID);
  EXPECT_EQ(got[1].Changes, FileChangeNew);
  EXPECT_EQ(got[1].ID, a.ID);
  EXPECT_EQ(got[1].NewPath, P("0.log"));
  EXPECT_TRUE(got[1].Copy);
  EXPECT_EQ(lines_->Count({"File is a duplicate of another file.", "b.log\",\"duplicateOf", "0.log"}), 1);

  // Both going in one pass: one removal, no takeover by a vanished copy.
  fs::remove(P("0.log"));
  fs::remove(P("b.log"));
  auto last = One();
  EXPECT_EQ(last.Changes, FileChangeRemoved);
}

TEST_F(ScannerTest, CompressedCopyKeepsTheLogsIdentity) {
  struct Case {
    const char* tool;
    const char* ext;
  };
  for (auto [tool, ext] : {Case{"gzip", ".gz"}, Case{"bzip2", ".bz2"}}) {
    SCOPED_TRACE(tool);
    const std::string name = std::string(tool) + ".log";
    scanner_->SetDirectories({Dir(dir_, "\\.log")});
    Write(P(name), Data(5000, ext[1]));
    auto log = One();
    ASSERT_EQ(std::system((std::string(tool) + " -k " + P(name)).c_str()), 0);
    const std::string packed = P(name) + ext;

    // The compressed copy is found by its decompressed first bytes and is
    // suppressed while the log is there.
    EXPECT_TRUE(scanner_->Scan().empty());
    std::string head(4096, '\0');
    std::ifstream(packed, std::ios::binary).read(head.data(), head.size());
    head.resize(std::min<size_t>(fs::file_size(packed), 4096));
    // Its own first bytes now lead to the same identity.
    EXPECT_EQ(Stored(NewChecksums(head)), log.ID);

    fs::remove(P(name));
    auto got = scanner_->Scan();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Changes, FileChangeNew);
    EXPECT_EQ(got[1].ID, log.ID);
    EXPECT_EQ(got[1].NewPath, packed);
    fs::remove(packed);
    EXPECT_EQ(One().Changes, FileChangeRemoved);
  }
}

TEST_F(ScannerTest, BrokenCompressedFileGetsItsOwnIdentity) {
  // Looks like gzip, is not: the outer bytes name it.
  std::string fake = "\x1f\x8b\x08\x00" + Data(600);
  Write(P("a.log"), fake);
  auto c = One();
  EXPECT_EQ(Stored(NewChecksums(fake)), c.ID);
}

TEST_F(ScannerTest, SmallFileStoresItsIdentityOnceItHasAChecksum) {
  Write(P("a.log"), Data(100));
  auto added = One();
  EXPECT_EQ(lines_->Count({"Created file ID without checksum.", added.ID}), 1);
  Write(P("a.log"), Data(300).substr(100), true);
  auto c = One();
  EXPECT_EQ(c.Changes, FileChangeSize);
  EXPECT_EQ(c.NewSize, 300);
  EXPECT_EQ(c.ID, added.ID);
  EXPECT_EQ(lines_->Count({"Upgraded file ID " + added.ID + " from short file identity to 256 B checksum."}), 1);
  EXPECT_EQ(Stored(NewChecksums(Data(300))), added.ID);
}

// Short files alike in content stay apart, and each keeps its identity
// across a restart of the discovery, also after it grew past a checksum
// size while the discovery was down.
TEST_F(ScannerTest, ShortFilesKeepTheirOwnIdentitiesAcrossARestart) {
  const std::string header = "# the same first line\n";
  Write(P("a.log"), header);
  Write(P("b.log"), header);
  Write(P("c.log"), header);
  auto first = scanner_->Scan();
  ASSERT_EQ(first.size(), 3u);
  const std::string a = first[0].ID, b = first[1].ID, c = first[2].ID;
  EXPECT_EQ(std::set<std::string>({a, b, c}).size(), 3u);

  Write(P("b.log"), Data(300), /*append=*/true);
  const fileNode cNode = NodeOf(P("c.log"));
  fs::remove(P("c.log"));
  Write(P("d.log"), header);  // may take c's inode
  scanner_.reset();
  ids_.emplace(NewIdentities(db_->IdentitiesStore(), "src", log_));
  scanner_ = newScanner(&*ids_, {}, log_);
  scanner_->SetDirectories({Dir(dir_)});

  auto again = scanner_->Scan();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].NewPath, P("a.log"));
  EXPECT_EQ(again[0].ID, a);
  EXPECT_EQ(again[1].NewPath, P("b.log"));
  EXPECT_EQ(again[1].ID, b);
  EXPECT_EQ(Stored(NewChecksums(header + Data(300))), b);
  EXPECT_EQ(again[2].NewPath, P("d.log"));
  // In c's place with c's bytes, d.log is told apart by its creation time,
  // where the file system keeps one.
  struct statx st {};
  const bool birthTimes = ::statx(AT_FDCWD, P("d.log").c_str(), 0, STATX_BTIME, &st) == 0 &&
                          (st.stx_mask & STATX_BTIME) != 0;
  if (NodeOf(P("d.log")) != cNode || birthTimes) {
    EXPECT_EQ(std::set<std::string>({a, b, c, again[2].ID}).size(), 4u) << "d.log is a new file";
  }
}

TEST_F(ScannerTest, GrowingIntoAnotherFilesIdentity) {
  const std::string data = Data(600);
  Write(P("a.log"), data.substr(0, 300));
  Write(P("b.log"), data);
  auto first = scanner_->Scan();
  ASSERT_EQ(first.size(), 2u);
  const std::string aID = first[0].ID, bID = first[1].ID;
  ASSERT_NE(aID, bID);

  Write(P("a.log"), data.substr(300), true);
  auto removed = One();
  EXPECT_EQ(removed.Changes, FileChangeRemoved);
  EXPECT_EQ(removed.ID, aID);
  // The log line is JSON, where ">" is written as \u003e.
  EXPECT_EQ(lines_->Count({"File now matches existing file. " + aID + " -\\u003e " + bID}), 1);

  auto got = scanner_->Scan();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Changes, FileChangeRemoved);
  EXPECT_EQ(got[0].ID, bID);
  EXPECT_EQ(got[1].Changes, FileChangeNew);
  EXPECT_EQ(got[1].ID, bID);
  EXPECT_EQ(got[1].NewPath, P("a.log"));
}

// Replaced at its path before the tailer opened it (or again), the file is
// looked for elsewhere in the set; with the old file deleted, it is found
// nowhere: "no such file", as when it is deleted, and the debug line says
// what was found at its path. Any other failure to open is the tailer's
// error.
TEST_F(ScannerTest, OpenerSaysNoSuchFileAfterAReplacement) {
  Write(P("a.log"), Data(300));
  auto c = One();
  {
    auto f = c.FileOpener();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    std::string buf(300, '\0');
    ASSERT_EQ(f->ReadAt(buf, 0).value_or(0), 300u);
    EXPECT_EQ(buf, Data(300));
  }
  Write(P("new"), Data(300, 1));
  fs::rename(P("new"), P("a.log"));
  auto f = c.FileOpener();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(ErrnoOf(f.error()), ENOENT) << f.error().Message();
  EXPECT_EQ(lines_->Count({"File node changed before opening", c.ID}), 1);

  fs::remove(P("a.log"));
  f = c.FileOpener();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(ErrnoOf(f.error()), ENOENT) << f.error().Message();
  EXPECT_EQ(lines_->Count({"File gone before opening", c.ID}), 1);

  fs::create_symlink("a.log", P("a.log"));  // a loop
  f = c.FileOpener();
  ASSERT_FALSE(f.has_value());
  EXPECT_FALSE(f.error().Is(domain::signalWrongHandle)) << f.error().Message();
  EXPECT_NE(ErrnoOf(f.error()), ENOENT) << f.error().Message();
}

// A file renamed before a pass saw it (a rotation renames the log, perhaps
// out of the patterns, and may create it again at once) is looked for by
// its opener as a pass would: by its node in the directories of the set,
// whatever the patterns say of its name, and by its first bytes; found, it
// is opened there, and the next open goes there at once. Found nowhere, the
// opener says "no such file", and signalWrongHandle once a pass has given
// its identity to a copy (copytruncate's, inside the patterns), which holds
// what it held.
TEST_F(ScannerTest, OpenerLooksForItsFileAsAPassWould) {
  const std::string second = tmp_.Path("more");
  fs::create_directory(second);
  scanner_->SetDirectories({Dir(dir_, "\\.log"), Dir(second, "\\.log")});
  struct Case {
    std::string name;
    std::function<void(const std::string& log)> act;
    std::string foundAt;  // "": found nowhere
  };
  const std::vector<Case> cases = {
      {"renamed out of the patterns", [](const std::string& log) { fs::rename(log, log + ".old"); }, ".old"},
      {"renamed and created again",
       [](const std::string& log) {
         fs::rename(log, log + ".1");
         Write(log, Data(600, 77));
       },
       ".1"},
      {"moved to another directory of the set",
       [&](const std::string& log) { fs::rename(log, second + "/moved.log"); }, "moved"},
      {"moved out of the set", [&](const std::string& log) { fs::rename(log, tmp_.Path("out.log")); }, ""},
      {"written again in place", [](const std::string& log) { Write(log, Data(900, 78)); }, ""},
      {"deleted", [](const std::string& log) { fs::remove(log); }, ""},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = P(fmt::format("c{}.log", seed));
    Write(log, Data(600, seed++));
    auto added = One();
    ASSERT_EQ(added.Changes, FileChangeNew);
    c.act(log);
    auto f = added.FileOpener();
    if (c.foundAt.empty()) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(ErrnoOf(f.error()), ENOENT) << f.error().Message();
    } else {
      const std::string want = c.foundAt == "moved" ? second + "/moved.log" : log + c.foundAt;
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      EXPECT_EQ(f->Path(), want);
      const int found = lines_->Count({"File found under another name"});
      auto again = added.FileOpener();
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      EXPECT_EQ(again->Path(), want);
      EXPECT_EQ(lines_->Count({"File found under another name"}), found);
    }
    // What the passes say of it (a rewrite takes two) is not looked at here.
    for (int i = 0; i < 3 && !scanner_->Scan().empty(); i++) {
    }
  }

  // Copied, then truncated: before the pass, found nowhere; once the pass
  // has given the copy its identity, that says so.
  const std::string log = P("copied.log");
  Write(log, Data(600, 90));
  auto added = One();
  fs::copy_file(log, log + ".1");
  EXPECT_TRUE(scanner_->Scan().empty()) << "the copy is suppressed";
  Write(log, "");
  auto f = added.FileOpener();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(ErrnoOf(f.error()), ENOENT) << f.error().Message();
  auto got = scanner_->Scan();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Changes, FileChangeRemoved);
  EXPECT_TRUE(got[1].Copy);
  f = added.FileOpener();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(domain::signalWrongHandle)) << f.error().Message();
}

// Truncated and written again before its tailer opened it: the same node,
// but not the file that was identified, and found nowhere else.
TEST_F(ScannerTest, OpenerFindsNothingAfterARewriteInPlace) {
  Write(P("a.log"), Data(600));
  auto c = One();
  Write(P("a.log"), Data(900, 3));
  auto f = c.FileOpener();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(ErrnoOf(f.error()), ENOENT) << f.error().Message();
  EXPECT_EQ(lines_->Count({"File content changed before opening", c.ID}), 1);

  // The next pass finds the rewrite too.
  EXPECT_EQ(One().Changes, FileChangeRemoved);

  // Growth alone keeps the opener working.
  fs::remove(P("a.log"));
  Write(P("b.log"), Data(300, 4));
  auto b = One();
  Write(P("b.log"), Data(5000, 4));
  EXPECT_TRUE(b.FileOpener().has_value());
}

TEST_F(ScannerTest, OpenerRacesWithRenames) {
  Write(P("a.log"), Data(300));
  auto c = One();
  const fileNode node = NodeOf(P("a.log"));
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::thread opener([&] {
    while (!stop) {
      auto f = c.FileOpener();
      // Between a rename and the pass that records it the open may miss
      // the file; an opened one is always the right one.
      if (f && getFileNode(f->Stat().value()) != node) ++wrong;
    }
  });
  for (int i = 0; i < 100; ++i) {
    const std::string from = i % 2 ? "b.log" : "a.log", to = i % 2 ? "a.log" : "b.log";
    fs::rename(P(from), P(to));
    auto moved = One();
    EXPECT_EQ(moved.NewPath, P(to));
    auto f = c.FileOpener();
    EXPECT_TRUE(f.has_value());
  }
  stop = true;
  opener.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ScannerTest, Symlinks) {
  const std::string other = tmp_.Path("other");
  fs::create_directory(other);
  Write(other + "/target.txt", Data(300));
  fs::create_symlink(other + "/target.txt", P("link.log"));
  fs::create_directory_symlink(other, P("dirlink.log"));
  fs::create_directory(P("sub.log"));

  auto c = One();
  EXPECT_EQ(c.NewPath, P("link.log"));
  EXPECT_EQ(c.NewSize, 300);
  Write(other + "/target.txt", "more\n", true);
  auto grown = One();
  EXPECT_EQ(grown.Changes, FileChangeSize);
  EXPECT_EQ(grown.NewSize, 305);

  EXPECT_TRUE(scanner_->Scan().empty());
  EXPECT_EQ(lines_->Count({"Could not identify file.", "dirlink.log"}), 1);
  EXPECT_EQ(lines_->Count({"sub.log"}), 0);
}

TEST_F(ScannerTest, HardLinkInTheSetIsOneFile) {
  Write(P("a.log"), Data(300));
  auto c = One();
  fs::create_hard_link(P("a.log"), P("b.log"));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(scanner_->Scan().empty());
  fs::remove(P("a.log"));
  auto moved = One();
  EXPECT_EQ(moved.Changes, FileChangeMoved);
  EXPECT_EQ(moved.NewPath, P("b.log"));
  EXPECT_EQ(moved.ID, c.ID);
}

TEST_F(ScannerTest, MoveToAnotherDirectoryOfTheSet) {
  const std::string second = tmp_.Path("more");
  fs::create_directory(second);
  scanner_->SetDirectories({Dir(second), Dir(dir_)});
  EXPECT_EQ(lines_->Count({"\"path\":\"" + second + "\"", "\"regex\":\"\\\\.log$\"", "\"excludeRegex\":\"\""}), 1);

  Write(P("a.log"), Data(300));
  auto added = One();
  fs::rename(P("a.log"), second + "/a.log");
  auto c = One();
  EXPECT_EQ(c.Changes, FileChangeMoved);
  EXPECT_EQ(c.ID, added.ID);
  EXPECT_EQ(c.NewPath, second + "/a.log");
  auto f = added.FileOpener();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Path(), second + "/a.log");

  // A directory that leaves the set takes its files with it.
  scanner_->SetDirectories({Dir(dir_)});
  auto gone = One();
  EXPECT_EQ(gone.Changes, FileChangeRemoved);
  EXPECT_EQ(gone.ID, added.ID);
}

TEST_F(ScannerTest, NamesThatAreLeftOut) {
  scanner_ = newScanner(&*ids_, {"gz", "old"}, log_);
  FileDirectory d{dir_, Re("log"), Re("^skip")};
  scanner_->SetDirectories({d});
  struct Case {
    const char* name;
    bool reported;
  };
  const Case cases[] = {
      {"app.log", true},     {"app.log.1", true},       {"app.log.gz", false}, {"app.log.old", false},
      {"app.log.GZ", true},  {"skip-app.log", false},   {"app.txt", false},    {"app.gz.log", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) Write(P(cases[i].name), Data(300, static_cast<int>(i)));
  std::set<std::string> got;
  for (const auto& c : scanner_->Scan()) got.insert(c.NewPath);
  for (const auto& c : cases) EXPECT_EQ(got.count(P(c.name)), c.reported ? 1u : 0u) << c.name;
}

TEST_F(ScannerTest, CheckSize) {
  const std::string data = Data(600);
  Write(P("a.log"), data);
  auto a = One();
  Write(P("b.log"), data);
  EXPECT_TRUE(scanner_->Scan().empty());
  Write(P("c.log"), "not tracked");

  FileChange out;
  EXPECT_EQ(scanner_->CheckSize(NodeOf(P("c.log")), "c.log", 11, out), Scanner::SizeCheck::NotTracked);
  EXPECT_EQ(scanner_->CheckSize(NodeOf(P("a.log")), "a.log", 599, out), Scanner::SizeCheck::Shrunk);
  EXPECT_EQ(scanner_->CheckSize(NodeOf(P("b.log")), "b.log", 700, out), Scanner::SizeCheck::Suppressed);

  ASSERT_EQ(scanner_->CheckSize(NodeOf(P("a.log")), "a.log", 600, out), Scanner::SizeCheck::Changed);
  EXPECT_EQ(out.Changes, 0);
  ASSERT_EQ(scanner_->CheckSize(NodeOf(P("a.log")), "a.log", 700, out), Scanner::SizeCheck::Changed);
  EXPECT_EQ(out.Changes, FileChangeSize);
  EXPECT_EQ(out.NewSize, 700);
  EXPECT_EQ(out.ID, a.ID);
  // The recorded size moved on: the next check compares with it.
  EXPECT_EQ(scanner_->CheckSize(NodeOf(P("a.log")), "a.log", 650, out), Scanner::SizeCheck::Shrunk);
}

// A file first seen too short for a checksum is known by its ID alone. The
// size check that sees it grow past the first checksum stores the checksum
// at once: a copy made right after (a rotation by copying), before any full
// pass, is then the same file, not a new one to be read again from its
// start.
TEST_F(ScannerTest, GrowingPastTheFirstChecksumStoresItAtOnce) {
  const std::string data = Data(300);
  Write(P("d.log"), data.substr(0, 100));
  auto d = One();
  Write(P("d.log"), data);
  FileChange out;
  ASSERT_EQ(scanner_->CheckSize(NodeOf(P("d.log")), "d.log", 300, out), Scanner::SizeCheck::Changed);
  EXPECT_EQ(out.ID, d.ID);
  EXPECT_EQ(out.NewSize, 300);

  // Copied and truncated before the next full pass.
  Write(P("d.1.log"), data);
  Write(P("d.log"), "");
  auto changes = scanner_->Scan();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Changes, FileChangeRemoved);
  EXPECT_EQ(changes[1].Changes, FileChangeNew);
  EXPECT_EQ(changes[1].ID, d.ID) << "the copy keeps the ID of what it copies";
  EXPECT_EQ(changes[1].NewPath, P("d.1.log"));
}


// The agent's own files are never reported, whether the patterns reach them
// through a link to the data directory, a link to one of its files or a
// relative queue directory; the data directory's other files are. The first
// pass that finds them names them in one warning, later passes say nothing.
TEST_F(ScannerTest, TheAgentsOwnFilesAreNeverReported) {
  const std::string data = tmp_.Path("data");
  const std::string spool = tmp_.Path("spool");
  for (const auto& d : {data + "/fleet", data + "/queue/s1", spool + "/deadletter"}) fs::create_directories(d);
  fs::create_directory_symlink(data, tmp_.Path("datalink"));
  const std::vector<std::string> agents = {
      data + "/database.db",
      data + "/database.db-wal",
      data + "/database.db-shm",
      data + "/database.db-journal",
      data + "/.machine-id",
      data + "/database-20260213T125622Z.bak",
      data + "/database-20260213T125622Z-1.bak-wal",
      data + "/fleet/token.json",
      data + "/queue/s1/queue.bin",
      spool + "/queue.bin",
      spool + "/deadletter/deadletter-20260213T125622Z-0001.gz",
  };
  const std::vector<std::string> others = {data + "/notes.log", data + "/database.db.txt", data + "/xdatabase.db",
                                           P("app.log")};
  int seed = 0;
  for (const auto& f : agents) Write(f, Data(300, seed++));
  for (const auto& f : others) Write(f, Data(300, seed++));
  fs::create_symlink(data + "/database.db", P("db.log"));
  fs::create_symlink(tmp_.Path("datalink/fleet/token.json"), P("token.log"));

  scanner_ = newScanner(&*ids_, {}, log_,
                        AgentFiles(tmp_.Path("datalink"), {tmp_.Path("datalink/queue/s1"),
                                                           fs::relative(spool).string()}));
  std::vector<FileDirectory> dirs;
  for (const auto& d : {data, data + "/fleet", data + "/queue/s1", spool, spool + "/deadletter", dir_}) {
    dirs.push_back(Dir(d, ""));
  }
  scanner_->SetDirectories(dirs);
  std::set<std::string> got;
  for (const auto& c : scanner_->Scan()) got.insert(c.NewPath);
  EXPECT_EQ(got, std::set<std::string>(others.begin(), others.end()));

  Write(data + "/database.db-wal", Data(300, seed++), true);
  Write(data + "/fleet/token.json.tmp", Data(300, seed++));
  EXPECT_TRUE(scanner_->Scan().empty());
  const std::string warning = "The patterns match the agent's own files, which are not read";
  EXPECT_EQ(lines_->Count({warning}), 1);
  EXPECT_EQ(lines_->Count({warning, "\"count\":13", "\"" + data + "/database.db\"", "\"" + P("token.log") + "\"",
                           "\"" + spool + "/deadletter/deadletter-20260213T125622Z-0001.gz\""}),
            1);
}

// Unset, the data directory is the working directory, of which only the
// agent's names and directories are its own; with no rule, nothing is.
TEST(AgentFilesTest, AnUnsetDataDirectoryIsTheWorkingDirectory) {
  const std::string cwd = fs::current_path().string();
  const AgentFiles agent("", {"queue/s1"});
  EXPECT_EQ(agent.Of(cwd), AgentFiles::Scope::Names);
  EXPECT_EQ(agent.Of("."), AgentFiles::Scope::Names);
  EXPECT_EQ(agent.Of(cwd + "/fleet"), AgentFiles::Scope::All);
  EXPECT_EQ(agent.Of(cwd + "/queue/s1/deadletter"), AgentFiles::Scope::All);
  EXPECT_EQ(agent.Of(cwd + "/queue"), AgentFiles::Scope::None);
  EXPECT_EQ(agent.Of(cwd + "/queue/s10"), AgentFiles::Scope::None);
  EXPECT_EQ(agent.Of(cwd + "/logs"), AgentFiles::Scope::None);
  EXPECT_EQ(AgentFiles().Of(cwd), AgentFiles::Scope::None);
  EXPECT_EQ(AgentFiles().Of(cwd + "/fleet"), AgentFiles::Scope::None);
}

}  // namespace
}  // namespace pivra::files
